#include "daq/web_api/endpoint_support.hpp"

#include <fmt/format.h>

#include "daq/web_api/models.hpp"

namespace daq::web_api {

Response finish(const logging::Span& span, Outcome outcome) {
    if (outcome)
        return std::move(*outcome);
    span.fail(outcome.error().display());
    return outcome.error().response();
}

std::string state_debug(const ServerState& state) {
    return fmt::format("ServerState {{ output_directory: {}, workers: Workers }}",
                       debug_quoted(state.output_directory.string()));
}

}  // namespace daq::web_api
