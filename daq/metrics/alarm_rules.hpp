// The alarms: four rules over the pipeline's history, each raised or clear. Every sample of the
// history (one a second) is shown to the rules; what changed state is given back, so that the
// caller logs it and tells the webhook.
//   events_dropped      any drop counter increased within the last `dropped_seconds`; board
//                       data with nowhere to go while no output is selected (between runs)
//                       is not a loss and does not count
//   event_rate_low      events in below `event_rate_min` per second for `event_rate_seconds`
//                       while an output is selected
//   disk_free_low       the output's file system has less than `disk_free_min_bytes` free
//   board_disconnected  no board connection (or its reader ended) while an output is selected
// Not thread-safe: the owner serialises the calls.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daq/metrics/history.hpp"

namespace daq::metrics {

enum class AlarmName { EventsDropped, EventRateLow, DiskFreeLow, BoardDisconnected };
inline constexpr std::array<std::string_view, 4> kAlarmNames = {
    "events_dropped", "event_rate_low", "disk_free_low", "board_disconnected"};

struct AlarmSettings {
    // events_dropped clears once nothing was dropped for this long.
    double dropped_seconds = 10;
    // event_rate_low: fewer events per second than this (0 turns the rule off), for this long.
    double event_rate_min = 1;
    double event_rate_seconds = 30;
    // disk_free_low: fewer free bytes than this (0 turns the rule off).
    std::uint64_t disk_free_min_bytes = std::uint64_t{1} << 30;
    // Where every change is posted as JSON; empty for nowhere. Only http:// URLs.
    std::string webhook;
    double webhook_timeout_seconds = 5;

    // Why the settings cannot be used ("dropped_seconds must be a positive number of
    // seconds"), or nothing.
    std::optional<std::string> invalid() const;
};

struct AlarmStatus {
    AlarmName name = AlarmName::EventsDropped;
    bool raised = false;
    std::optional<double> since;  // UTC unix seconds of the last change; none before one
    std::string detail;

    std::string_view name_text() const;
    std::string_view state_text() const { return raised ? "raised" : "clear"; }
};

class AlarmRules {
  public:
    explicit AlarmRules(AlarmSettings settings = {});

    // Applies every rule to the newest sample; the statuses that changed state, in rule order.
    std::vector<AlarmStatus> observe(const HistorySample& sample);
    const std::array<AlarmStatus, kAlarmNames.size()>& statuses() const { return statuses_; }

  private:
    struct Verdict {
        bool raised;
        std::string detail;
    };
    Verdict events_dropped(const HistorySample& sample);
    Verdict event_rate_low(const HistorySample& sample);
    Verdict disk_free_low(const HistorySample& sample) const;
    Verdict board_disconnected(const HistorySample& sample) const;

    AlarmSettings settings_;
    std::array<AlarmStatus, kAlarmNames.size()> statuses_;
    std::optional<double> last_drop_;      // when a drop counter last increased
    std::optional<double> rate_low_from_;  // since when the rate has been low, with an output
};

}  // namespace daq::metrics
