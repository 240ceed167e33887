/*
 * Renders a packager configuration as one line of text for the debug log, the model quoted and
 * each stop word as decimal bytes; an empty stop word prints as [].
 */
#include "daq/workers/packager_config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daq/connection/log_helpers.hpp"

namespace daq::workers::packager {

std::string debug_bytes(const Bytes& bytes) {
    return fmt::format("[{}]", fmt::join(bytes, ", "));
}

std::string PackagerConfig::debug() const {
    return fmt::format("PackagerConfig {{ model: {}, event_stop_word: {}, answer_stop_word: {} }}",
                       debug_quote(model), debug_bytes(event_stop_word),
                       debug_bytes(answer_stop_word));
}

}  // namespace daq::workers::packager
