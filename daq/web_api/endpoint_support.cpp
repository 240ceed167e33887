#include "daq/web_api/endpoint_support.hpp"

#include <fmt/format.h>

#include "daq/web_api/models.hpp"

namespace daq::web_api {

std::string state_debug(const ServerState& state) {
    return logging::debug_struct(
        "ServerState", {logging::debug_field("output_directory", state.output_directory.string()),
                        {"workers", "Workers"}});
}

Response finish(const logging::Span* span, Outcome outcome) {
    if (outcome)
        return std::move(*outcome);
    if (span)
        span->fail(outcome.error().display());
    return outcome.error().response();
}

}  // namespace daq::web_api
