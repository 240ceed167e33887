// The event filter built from a "_LOG_LEVEL" value: comma-separated directives, each either
// "target=level" (the target and every target below it, `target::...`) or a bare level (every
// target). Events of targets no directive names are rejected.
//
// The targets follow the code: "veskdaq_rs" stands for daq/, then the folder (connection,
// workers, web_api, util, ...), then the part that logs: the connection type
// (veskdaq_rs::connection::serial), the worker (veskdaq_rs::workers::packager) or the route tag
// of an endpoint group (veskdaq_rs::web_api::acquisition). One name does not follow the
// folder and stays because filters use it: the Server logs as "veskdaq_rs::bindings".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace logging {

class TargetFilter {
  public:
    static TargetFilter parse(std::string_view directives);

    bool enabled(Level level, std::string_view target) const;

  private:
    struct Directive {
        std::string target;  // empty: every target
        Level max_level;
    };
    std::vector<Directive> directives_;  // most specific (longest target) first
};

std::optional<Level> parse_level(std::string_view text);

}  // namespace logging
