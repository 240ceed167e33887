#include "acq/export/export_error.hpp"

namespace acq {
namespace {

std::string_view name(ExportError::Kind kind) {
    using Kind = ExportError::Kind;
    switch (kind) {
        case Kind::InvalidPath:
            return "InvalidPath";
        case Kind::InvalidFormat:
            return "InvalidFormat";
        case Kind::InvalidOptions:
            return "InvalidOptions";
        case Kind::Csv:
            return "Csv";
        case Kind::Parsing:
            return "Parsing";
        case Kind::AcquisitionAccess:
            return "AcquisitionAccess";
        case Kind::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

struct CauseText {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const ParsingError& e) const { return e.debug(); }
    std::string operator()(const MetadataError& e) const { return e.debug(); }
};

}  // namespace

std::string_view ExportError::display() const {
    switch (kind) {
        case Kind::InvalidPath:
            return "invalid path";
        case Kind::InvalidFormat:
            return "invalid format";
        case Kind::InvalidOptions:
            return "specified options are invalid for the data being exported";
        case Kind::Csv:
            return "error occurred while exporting as csv";
        case Kind::Parsing:
            return "error occurred while parsing";
        case Kind::AcquisitionAccess:
            return "error occurred while accessing acquisition";
        case Kind::Unknown:
            return "unknown";
    }
    return "unknown";
}

std::string ExportError::debug() const {
    std::string text = std::visit(CauseText{}, cause);
    std::string out(name(kind));
    return text.empty() ? out : out + "(" + text + ")";
}

}  // namespace acq
