/*
 * Looks up the fixed texts of an error kind in a constant table indexed by the kind's numeric
 * value, so neither lookup searches or allocates.
 */
#include "daq/connection/connection_error.hpp"

#include "common/error_table.hpp"

namespace daq {

namespace {

using Kind = ConnectionError::Kind;

struct KindFacts {
    Kind kind;
    std::string_view debug;
    std::string_view display;
};

// Other has to stay the last enumerator: its value 5 makes the table demand exactly 6 rows, and a
// kind added after it would escape that check.
constexpr auto kFacts = common::error_table<Kind::Other, KindFacts>({
    {Kind::OpenFailed, "OpenFailed", "failed to connect"},
    {Kind::Dropped, "Dropped", "cannot communicate because the connection was dropped"},
    {Kind::ConfigureFailed, "ConfigureFailed", "failed to configure connection"},
    {Kind::TimedOut, "TimedOut", "operation took too long"},
    {Kind::ListFailed, "ListFailed", "failed to list devices"},
    {Kind::Other, "Other", "some other error"},
});

}  // namespace

std::string_view ConnectionError::display() const {
    return common::row_of(kFacts, kind).display;
}

std::string_view ConnectionError::debug() const {
    return common::row_of(kFacts, kind).debug;
}

}  // namespace daq
