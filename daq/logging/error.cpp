#include "daq/logging/error.hpp"

#include <fmt/format.h>

namespace logging {

std::string_view Error::display() const {
    switch (kind) {
        case Kind::SetGlobalDefault:
            return "failed to set global default subscriber";
        case Kind::CreateLogDirectory:
            return "failed to create log directory";
        case Kind::NoDefaultDirectory:
            return "could not determine default directory";
    }
    return "unknown logging error";
}

std::string Error::debug() const {
    switch (kind) {
        case Kind::SetGlobalDefault:
            return "SetGlobalDefault";
        case Kind::CreateLogDirectory:
            return fmt::format("CreateLogDirectory({})", os_error);
        case Kind::NoDefaultDirectory:
            return "NoDefaultDirectory";
    }
    return "Unknown";
}

}  // namespace logging
