// The pipeline's history: one sample per second of what GET /server/stats counts, turned into
// rates and increases, kept for the last hour in a ring of fixed size (GET /server/history).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "daq/workers/pipeline_stats.hpp"

namespace daq::metrics {

// Every drop counter of the pipeline, flattened: the datagram and gap counters first, then the
// bytes and the events dropped by reason ("bytes_overload", "events_write_failed", ...).
inline constexpr std::size_t kDropCauseCount =
    3 + workers::kByteDropNames.size() + workers::kEventDropNames.size();
using DropCounts = std::array<std::uint64_t, kDropCauseCount>;

// Where the bytes dropped for `reason` are in DropCounts.
constexpr std::size_t drop_cause_index(workers::ByteDrop reason) {
    return 3 + static_cast<std::size_t>(reason);
}

// The causes' names, in the order of DropCounts.
const std::array<std::string_view, kDropCauseCount>& drop_cause_names();
DropCounts drop_counts(const workers::PipelineCounts& counts);

// One second of the pipeline.
struct HistorySample {
    double time = 0;  // UTC unix seconds when it was taken
    double events_in_per_s = 0;
    double events_stored_per_s = 0;
    double mb_in_per_s = 0;  // board bytes received, 10^6 bytes per second
    double mb_stored_per_s = 0;
    DropCounts dropped{};             // increase of each drop counter over the second
    std::uint64_t dropped_total = 0;  // all drop counters summed, since the service started
    std::uint64_t bytes_in_flight = 0;
    std::optional<std::uint64_t> disk_free_bytes;  // of the output's file system; none without
    // Not in the history's JSON; the alarms read them.
    bool output_selected = false;
    bool board_connected = false;

    bool any_dropped() const;
};

// What the sampler saw at one moment besides the counters.
struct Observed {
    double time = 0;
    bool output_selected = false;
    bool board_connected = false;
    std::uint64_t bytes_in_flight = 0;
    std::optional<std::uint64_t> disk_free_bytes;
};

// The sample of the `seconds` between `before` and `now`.
HistorySample make_sample(const workers::PipelineCounts& now, const workers::PipelineCounts& before,
                          double seconds, const Observed& observed);

// One hour of samples at one per second.
inline constexpr std::size_t kHistoryCapacity = 3600;

// The newest `capacity` samples; older ones are overwritten.
// Thread-safe: one mutex, held for a push or a copy.
class HistoryRing {
  public:
    explicit HistoryRing(std::size_t capacity = kHistoryCapacity);

    void push(const HistorySample& sample);
    // The samples of the last `count` pushes (fewer when fewer were made), oldest first.
    std::vector<HistorySample> latest(std::size_t count) const;
    std::optional<HistorySample> last() const;
    std::size_t size() const;
    std::size_t capacity() const { return samples_.size(); }

  private:
    mutable std::mutex mutex_;
    std::vector<HistorySample> samples_;
    std::size_t next_ = 0;   // where the next push goes
    std::size_t count_ = 0;  // how many are held
};

}  // namespace daq::metrics
