/*
 * Turns two snapshots of the pipeline's counters into one sample and keeps samples in a ring.
 * `drop_counts` and `drop_cause_names` flatten the drop counters in the same order, so an index
 * into one fits the other. `make_sample` uses the difference of the snapshots for rates and
 * increases, and the newer one alone for the running total. The ring's methods share one mutex and
 * return copies, so a reader never holds a reference into a slot that a push may overwrite.
 */
#include "daq/metrics/history.hpp"

#include <algorithm>
#include <numeric>
#include <string>

namespace daq::metrics {

const std::array<std::string_view, kDropCauseCount>& drop_cause_names() {
    // Static, because the views returned below point into these strings.
    static const std::array<std::string, kDropCauseCount> owned = [] {
        std::array<std::string, kDropCauseCount> names{"stream_gaps", "datagrams_by_kernel",
                                                       "datagrams_truncated"};
        // The first three names are fixed; the offset 3 must agree with `drop_counts` and
        // `drop_cause_index`.
        std::size_t next = 3;
        for (std::string_view reason : workers::kByteDropNames)
            names[next++] = "bytes_" + std::string(reason);
        for (std::string_view reason : workers::kEventDropNames)
            names[next++] = "events_" + std::string(reason);
        return names;
    }();
    static const std::array<std::string_view, kDropCauseCount> names = [] {
        std::array<std::string_view, kDropCauseCount> views;
        std::copy(owned.begin(), owned.end(), views.begin());
        return views;
    }();
    return names;
}

DropCounts drop_counts(const workers::PipelineCounts& counts) {
    DropCounts drops{counts.stream_gaps, counts.datagrams_dropped_by_kernel,
                     counts.datagrams_truncated};
    // `copy` returns the position after the last byte counter, which is where the event counters
    // begin.
    auto next =
        std::copy(counts.bytes_dropped.begin(), counts.bytes_dropped.end(), drops.begin() + 3);
    std::copy(counts.events_dropped.begin(), counts.events_dropped.end(), next);
    return drops;
}

bool HistorySample::any_dropped() const {
    return std::any_of(dropped.begin(), dropped.end(), [](std::uint64_t n) { return n > 0; });
}

HistorySample make_sample(const workers::PipelineCounts& now, const workers::PipelineCounts& before,
                          double seconds, const Observed& observed) {
    const workers::PipelineCounts delta = now.since(before);
    // An interval of zero gives rates of 0 instead of a division by zero. Otherwise 1500 events in
    // 1.5 s give 1000 per second.
    const double per_second = seconds > 0 ? 1.0 / seconds : 0.0;
    HistorySample sample;
    sample.time = observed.time;
    sample.events_in_per_s = static_cast<double>(delta.events_cut) * per_second;
    sample.events_stored_per_s = static_cast<double>(delta.events_stored) * per_second;
    sample.mb_in_per_s = static_cast<double>(delta.bytes_received) * per_second / 1e6;
    sample.mb_stored_per_s = static_cast<double>(delta.bytes_stored) * per_second / 1e6;
    sample.dropped = drop_counts(delta);
    const DropCounts total = drop_counts(now);
    sample.dropped_total = std::accumulate(total.begin(), total.end(), std::uint64_t{0});
    sample.bytes_in_flight = observed.bytes_in_flight;
    sample.disk_free_bytes = observed.disk_free_bytes;
    sample.output_selected = observed.output_selected;
    sample.board_connected = observed.board_connected;
    return sample;
}

// At least one slot, since the index arithmetic takes the remainder by the size. The vector is
// never resized afterwards, so `capacity` needs no lock.
HistoryRing::HistoryRing(std::size_t capacity) : samples_(std::max<std::size_t>(capacity, 1)) {}

void HistoryRing::push(const HistorySample& sample) {
    std::lock_guard lock(mutex_);
    samples_[next_] = sample;
    // Once the ring is full, `next_` is also the oldest sample, the one overwritten next.
    next_ = (next_ + 1) % samples_.size();
    count_ = std::min(count_ + 1, samples_.size());
}

std::vector<HistorySample> HistoryRing::latest(std::size_t count) const {
    std::lock_guard lock(mutex_);
    const std::size_t taken = std::min(count, count_);
    std::vector<HistorySample> samples;
    samples.reserve(taken);
    // The size is added first so that the unsigned subtraction cannot wrap. With 5 slots, `next_`
    // 2 and 3 taken, `first` is 4 and the slots read are 4, 0, 1.
    const std::size_t first = (next_ + samples_.size() - taken) % samples_.size();
    for (std::size_t i = 0; i < taken; ++i)
        samples.push_back(samples_[(first + i) % samples_.size()]);
    return samples;
}

std::optional<HistorySample> HistoryRing::last() const {
    std::lock_guard lock(mutex_);
    if (count_ == 0)
        return std::nullopt;
    return samples_[(next_ + samples_.size() - 1) % samples_.size()];
}

std::size_t HistoryRing::size() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace daq::metrics
