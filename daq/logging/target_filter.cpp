/*
 * Parses a directive list into pairs of target and level, and judges an event by the first pair
 * that covers its target. Parsing puts longer targets first, so the first match is also the most
 * specific one. Items whose level cannot be read are skipped.
 */
#include "daq/logging/target_filter.hpp"

#include <algorithm>
#include <cctype>

namespace logging {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// The prefix must end at a "::" boundary: "a::b" covers "a::b" and "a::b::c" but not "a::bc".
bool covers(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty())
        return true;
    if (!target.starts_with(directive_target))
        return false;
    auto rest = target.substr(directive_target.size());
    return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
    auto name = lower(trim(text));
    if (name == "error")
        return Level::Error;
    if (name == "warn")
        return Level::Warn;
    if (name == "info")
        return Level::Info;
    if (name == "debug" || name == "trace")
        return Level::Debug;
    return std::nullopt;
}

TargetFilter TargetFilter::parse(std::string_view directives) {
    TargetFilter filter;
    while (!directives.empty()) {
        auto comma = directives.find(',');
        auto item = trim(directives.substr(0, comma));
        // Without a further comma the item above took the whole rest, and the emptied view ends
        // the loop.
        directives = comma == std::string_view::npos ? "" : directives.substr(comma + 1);
        if (item.empty())
            continue;
        auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            if (auto level = parse_level(item))
                filter.directives_.push_back({"", *level});
            continue;
        }
        if (auto level = parse_level(item.substr(equals + 1)))
            filter.directives_.push_back({std::string(trim(item.substr(0, equals))), *level});
    }
    // Stable, so the earlier of two directives for the same target wins: "a=info,a=debug" admits
    // info but not debug.
    std::stable_sort(
        filter.directives_.begin(), filter.directives_.end(),
        [](const auto& a, const auto& b) { return a.target.size() > b.target.size(); });
    return filter;
}

bool TargetFilter::enabled(Level level, std::string_view target) const {
    // The first covering directive decides even when it rejects: with "a=debug,a::b=warn" an info
    // event of "a::b" is refused, although "a" would admit it.
    for (const auto& directive : directives_)
        if (covers(directive.target, target))
            return level <= directive.max_level;
    return false;
}

}  // namespace logging
