/*
 * Turns each history sample into one verdict per alarm and compares the verdicts with the stored
 * statuses to find what changed. The drop and rate rules remember a time between samples, while
 * the disk and board rules judge the sample alone. Durations are differences of sample times: no
 * clock is read here, and an alarm can change only when a sample arrives. The settings are used as
 * given, so the caller has to ask `invalid` beforehand.
 */
#include "daq/metrics/alarm_rules.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace daq::metrics {

namespace {

// The upper bound also keeps a later conversion to clock ticks in range: 1e9 s is 1e18 ns, and a
// signed 64-bit count holds about 9.2e18.
bool positive_seconds(double seconds) {
    return std::isfinite(seconds) && seconds > 0 && seconds <= 1e9;
}

// Decimal megabytes: the default disk limit of 1 << 30 bytes reads "1073.7 MB".
std::string megabytes(std::uint64_t bytes) {
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// "bytes_overload 1200, datagrams_by_kernel 3"
std::string increased_causes(const HistorySample& sample) {
    std::string text;
    const auto& names = drop_cause_names();
    for (std::size_t i = 0; i < sample.dropped.size(); ++i) {
        if (sample.dropped[i] == 0)
            continue;
        if (!text.empty())
            text += ", ";
        text += fmt::format("{} {}", names[i], sample.dropped[i]);
    }
    return text;
}

}  // namespace

std::optional<std::string> AlarmSettings::invalid() const {
    if (!positive_seconds(dropped_seconds))
        return "dropped_seconds must be a positive number of seconds";
    // NaN compares false with everything, so `< 0` alone would let it through.
    if (!std::isfinite(event_rate_min) || event_rate_min < 0)
        return "event_rate_min must be a number of events per second, 0 or more";
    if (!positive_seconds(event_rate_seconds))
        return "event_rate_seconds must be a positive number of seconds";
    if (!positive_seconds(webhook_timeout_seconds))
        return "webhook_timeout must be a positive number of seconds";
    return std::nullopt;
}

std::string_view AlarmStatus::name_text() const {
    return kAlarmNames[static_cast<std::size_t>(name)];
}

AlarmRules::AlarmRules(AlarmSettings settings) : settings_(std::move(settings)) {
    // A status's index equals its AlarmName; `observe` and the lookup in `events_dropped` rely on
    // that.
    for (std::size_t i = 0; i < statuses_.size(); ++i)
        statuses_[i] = AlarmStatus{static_cast<AlarmName>(i), false, std::nullopt, "no sample yet"};
}

std::vector<AlarmStatus> AlarmRules::observe(const HistorySample& sample) {
    // The order must follow AlarmName, since verdict i updates status i. The rules all run before
    // a status is written, so `events_dropped` still finds the detail of the previous sample.
    const std::array<Verdict, kAlarmNames.size()> verdicts = {
        events_dropped(sample), event_rate_low(sample), disk_free_low(sample),
        board_disconnected(sample)};
    std::vector<AlarmStatus> changed;
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        AlarmStatus& status = statuses_[i];
        const bool changes = verdicts[i].raised != status.raised;
        // Refreshed even without a change, so the figures stay current; `since` moves only with
        // the state.
        status.detail = verdicts[i].detail;
        if (!changes)
            continue;
        status.raised = verdicts[i].raised;
        status.since = sample.time;
        changed.push_back(status);
    }
    return changed;
}

AlarmRules::Verdict AlarmRules::events_dropped(const HistorySample& sample) {
    HistorySample counted = sample;
    // Zeroed in the copy, so this cause neither raises the alarm nor appears in its detail.
    if (!sample.output_selected)
        counted.dropped[drop_cause_index(workers::ByteDrop::NoDestination)] = 0;
    if (counted.any_dropped()) {
        last_drop_ = sample.time;
        return {true, "dropped in the last second: " + increased_causes(counted)};
    }
    // Still raised: the detail keeps naming the last drops.
    const AlarmStatus& status = statuses_[static_cast<std::size_t>(AlarmName::EventsDropped)];
    // With 10 s and the last drop at 100, a sample at 109 keeps the alarm raised and one at 110
    // clears it.
    if (last_drop_ && sample.time - *last_drop_ < settings_.dropped_seconds)
        return {true, status.raised ? status.detail : "dropped recently"};
    return {false, fmt::format("nothing dropped for {:g} s", settings_.dropped_seconds)};
}

AlarmRules::Verdict AlarmRules::event_rate_low(const HistorySample& sample) {
    if (!sample.output_selected) {
        rate_low_from_.reset();
        return {false, "no output selected"};
    }
    const std::string rate = fmt::format("{:.1f} events/s", sample.events_in_per_s);
    // A rate counted from events is never negative, so a minimum of 0 always ends here.
    if (sample.events_in_per_s >= settings_.event_rate_min) {
        rate_low_from_.reset();
        return {false, rate};
    }
    // Only the first low sample sets the start. With 30 s and a first low sample at 50, the alarm
    // is raised from 80 on; one sufficient sample in between starts the count again.
    if (!rate_low_from_)
        rate_low_from_ = sample.time;
    const bool held = sample.time - *rate_low_from_ >= settings_.event_rate_seconds;
    return {held, fmt::format("{}, below {:g} events/s for {:.0f} s", rate,
                              settings_.event_rate_min, sample.time - *rate_low_from_)};
}

AlarmRules::Verdict AlarmRules::disk_free_low(const HistorySample& sample) const {
    if (!sample.disk_free_bytes)
        return {false, "no output selected"};
    const std::uint64_t free = *sample.disk_free_bytes;
    const std::string text = megabytes(free) + " free on the output's file system";
    if (free < settings_.disk_free_min_bytes)
        return {true, text + ", below " + megabytes(settings_.disk_free_min_bytes)};
    return {false, text};
}

AlarmRules::Verdict AlarmRules::board_disconnected(const HistorySample& sample) const {
    if (sample.board_connected)
        return {false, "board connected"};
    if (!sample.output_selected)
        return {false, "no board connection, no output selected"};
    return {true, "no board connection while an output is selected"};
}

}  // namespace daq::metrics
