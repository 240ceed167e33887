/*
 * Renders a packager configuration as text for the debug logs.
 */
#include "daq/workers/packager_config.hpp"

#include "logging/debug_form.hpp"

namespace daq::workers::packager {

std::string PackagerConfig::debug() const {
    // Field names are written out, so a new field appears only once listed here.
    return logging::debug_struct("PackagerConfig",
                                 {logging::debug_field("model", model),
                                  logging::debug_field("event_stop_word", event_stop_word),
                                  logging::debug_field("answer_stop_word", answer_stop_word)});
}

}  // namespace daq::workers::packager
