#include "daq/connection/connection_error.hpp"

namespace daq {

std::string_view ConnectionError::display() const {
    switch (kind) {
        case Kind::OpenFailed:
            return "failed to connect";
        case Kind::Dropped:
            return "cannot communicate because the connection was dropped";
        case Kind::ConfigureFailed:
            return "failed to configure connection";
        case Kind::TimedOut:
            return "operation took too long";
        case Kind::ListFailed:
            return "failed to list devices";
        case Kind::Other:
            return "some other error";
    }
    return "some other error";
}

std::string_view ConnectionError::debug() const {
    switch (kind) {
        case Kind::OpenFailed:
            return "OpenFailed";
        case Kind::Dropped:
            return "Dropped";
        case Kind::ConfigureFailed:
            return "ConfigureFailed";
        case Kind::TimedOut:
            return "TimedOut";
        case Kind::ListFailed:
            return "ListFailed";
        case Kind::Other:
            return "Other";
    }
    return "Other";
}

}  // namespace daq
