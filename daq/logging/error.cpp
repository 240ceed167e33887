/*
 * Looks up one constant row per error kind and builds both texts from it: a fixed display
 * sentence, and a debug name that gains the operating-system error in parentheses where the row
 * asks for it.
 */
#include "daq/logging/error.hpp"

#include <fmt/format.h>

#include "common/error_table.hpp"

namespace logging {

namespace {

using Kind = Error::Kind;

struct KindFacts {
    Kind kind;
    std::string_view debug;
    std::string_view display;
    bool shows_os_error;  // the debug form is "<debug>(<os_error>)"
};

constexpr auto kFacts = common::error_table<Kind::NoDefaultDirectory, KindFacts>({
    {Kind::SetGlobalDefault, "SetGlobalDefault", "failed to set global default subscriber", false},
    {Kind::CreateLogDirectory, "CreateLogDirectory", "failed to create log directory", true},
    {Kind::NoDefaultDirectory, "NoDefaultDirectory", "could not determine default directory",
     false},
});

}  // namespace

// The view points at a string literal, so it stays valid after the Error is gone.
std::string_view Error::display() const {
    return common::row_of(kFacts, kind).display;
}

std::string Error::debug() const {
    const auto& facts = common::row_of(kFacts, kind);
    if (facts.shows_os_error)
        return fmt::format("{}({})", facts.debug, os_error);
    return std::string(facts.debug);
}

}  // namespace logging
