#include "acq/parsing/parsing_error.hpp"

namespace acq {

std::string_view ParsingError::display() const {
    switch (kind) {
        case Kind::InvalidParameters:
            return "provided parameters are invalid";
        case Kind::UnexpectedLength:
            return "unexpected length of data";
        case Kind::InvalidChannel:
            return "invalid channel number";
        case Kind::InvalidWindowLabel:
            return "invalid window label";
        case Kind::MissingData:
            return "required data missing when parsing";
        case Kind::UnsupportedModel:
            return "data is from an unsupported board model";
        case Kind::Unknown:
            return "unknown";
    }
    return "unknown";
}

std::string ParsingError::debug() const {
    switch (kind) {
        case Kind::InvalidParameters:
            return "InvalidParameters";
        case Kind::UnexpectedLength:
            return "UnexpectedLength";
        case Kind::InvalidChannel:
            return "InvalidChannel";
        case Kind::InvalidWindowLabel:
            return "InvalidWindowLabel";
        case Kind::MissingData:
            return "MissingData";
        case Kind::UnsupportedModel:
            return "UnsupportedModel";
        case Kind::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

}  // namespace acq
