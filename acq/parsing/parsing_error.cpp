/*
 * Gives each parse error kind its variant name and its message from a single constexpr table,
 * which display and debug both look up by kind.
 */
#include "acq/parsing/parsing_error.hpp"

#include "common/error_table.hpp"

namespace acq {
namespace {

using Kind = ParsingError::Kind;

// The rows stand in the order of the enum, with Kind::Unknown last; a new kind needs a row here
// for its two texts.
constexpr auto kFacts = common::error_table<Kind::Unknown, common::ErrorFacts<Kind>>({
    {Kind::InvalidParameters, "InvalidParameters", "provided parameters are invalid"},
    {Kind::UnexpectedLength, "UnexpectedLength", "unexpected length of data"},
    {Kind::InvalidChannel, "InvalidChannel", "invalid channel number"},
    {Kind::InvalidWindowLabel, "InvalidWindowLabel", "invalid window label"},
    {Kind::MissingData, "MissingData", "required data missing when parsing"},
    {Kind::UnsupportedModel, "UnsupportedModel", "data is from an unsupported board model"},
    {Kind::Unknown, "Unknown", "unknown"},
});

}  // namespace

std::string_view ParsingError::display() const {
    return common::row_of(kFacts, kind).display;
}

// Builds a string the caller owns, whereas display hands out a view.
std::string ParsingError::debug() const {
    return std::string(common::row_of(kFacts, kind).debug);
}

}  // namespace acq
