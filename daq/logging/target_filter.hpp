// The event filter built from a "_LOG_LEVEL" value: comma-separated directives, each either
// "target=level" (the target and every target below it, `target::...`) or a bare level (every
// target). Events of targets no directive names are rejected.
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
