/*
 * Turns an export error into text: a fixed phrase for display, or the kind's name with its cause
 * for debugging, both looked up by kind in one table.
 */
#include "acq/export/export_error.hpp"

#include "common/error_table.hpp"

namespace acq {
namespace {

using Kind = ExportError::Kind;

constexpr auto kFacts = common::error_table<Kind::Unknown, common::ErrorFacts<Kind>>({
    {Kind::InvalidPath, "InvalidPath", "invalid path"},
    {Kind::InvalidFormat, "InvalidFormat", "invalid format"},
    {Kind::InvalidOptions, "InvalidOptions",
     "specified options are invalid for the data being exported"},
    {Kind::Csv, "Csv", "error occurred while exporting as csv"},
    {Kind::Parsing, "Parsing", "error occurred while parsing"},
    {Kind::AcquisitionAccess, "AcquisitionAccess", "error occurred while accessing acquisition"},
    {Kind::Unknown, "Unknown", "unknown"},
});

// std::visit needs an overload for each alternative of cause, so a new alternative needs one here
// too.
struct CauseText {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const ParsingError& e) const { return e.debug(); }
    std::string operator()(const MetadataError& e) const { return e.debug(); }
};

}  // namespace

std::string_view ExportError::display() const {
    return common::row_of(kFacts, kind).display;
}

std::string ExportError::debug() const {
    std::string text = std::visit(CauseText{}, cause);
    std::string name(common::row_of(kFacts, kind).debug);
    // An empty cause text drops the parentheses: a bare Unknown gives "Unknown", while Csv with
    // "disk full" gives "Csv(disk full)".
    return text.empty() ? name : name + "(" + text + ")";
}

}  // namespace acq
