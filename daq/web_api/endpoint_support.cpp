/*
 * Renders the server state for log fields and turns a handler's outcome into its response, failing
 * the span with the error's text first if one is open.
 */
#include "daq/web_api/endpoint_support.hpp"

#include <fmt/format.h>

#include "daq/web_api/models.hpp"

namespace daq::web_api {

std::string state_debug(const ServerState& state) {
    return fmt::format("ServerState {{ output_directory: {}, workers: Workers }}",
                       debug_quoted(state.output_directory.string()));
}

Response finish(const logging::Span* span, Outcome outcome) {
    if (outcome)
        return std::move(*outcome);
    if (span)
        span->fail(outcome.error().display());
    return outcome.error().response();
}

}  // namespace daq::web_api
