/*
 * Turns a decoding error into text by looking up its kind in one table, for either the fixed
 * sentence or the short name with the detail.
 */
#include "acq/calibration/decoding_error.hpp"

#include "common/error_table.hpp"

namespace acq {
namespace {

using Kind = DecodingError::Kind;

constexpr auto kFacts = common::error_table<Kind::TrailingData, common::ErrorFacts<Kind>>({
    {Kind::Gzip, "Gzip", "invalid gzip data"},
    {Kind::Pickle, "Pickle", "invalid pickle data"},
    {Kind::Shape, "Shape", "unexpected pedestals layout"},
    {Kind::TrailingData, "TrailingData", "trailing data after the pickle"},
});

}  // namespace

std::string_view DecodingError::display() const {
    return common::row_of(kFacts, kind).display;
}

std::string DecodingError::debug() const {
    std::string name(common::row_of(kFacts, kind).debug);
    // Without a detail the name stands alone, with no parentheses.
    return detail.empty() ? name : name + "(" + detail + ")";
}

}  // namespace acq
