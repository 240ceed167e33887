#include "acq/calibration/decoding_error.hpp"

namespace acq {

std::string_view DecodingError::display() const {
    switch (kind) {
        case Kind::Gzip:
            return "invalid gzip data";
        case Kind::Pickle:
            return "invalid pickle data";
        case Kind::Shape:
            return "unexpected pedestals layout";
        case Kind::TrailingData:
            return "trailing data after the pickle";
    }
    return "invalid data";
}

std::string DecodingError::debug() const {
    std::string name;
    switch (kind) {
        case Kind::Gzip:
            name = "Gzip";
            break;
        case Kind::Pickle:
            name = "Pickle";
            break;
        case Kind::Shape:
            name = "Shape";
            break;
        case Kind::TrailingData:
            name = "TrailingData";
            break;
    }
    return detail.empty() ? name : name + "(" + detail + ")";
}

}  // namespace acq
