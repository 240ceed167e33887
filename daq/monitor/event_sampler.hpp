// The hand-off of sampled events from the package worker to the monitor. The package worker
// offers every batch it cuts; a copy of the batch's last event is taken only when a sample is
// due (at most `samples_per_second`), so that an offer between samples costs one clock read and
// one atomic load. Taking a sample never waits: the offer only tries the lock, and a sample
// that cannot be taken (the monitor holds the lock) or an event larger than the limit is
// skipped and counted. At most `kKeptSamples` wait for the monitor; a newer one replaces the
// oldest, so memory stays bounded when the monitor does not keep up.
// Thread-safe: one producer (the packager task) and any number of consumers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "daq/monitor/monitor_settings.hpp"
#include "daq/workers/event_batch.hpp"

namespace daq::monitor {

inline constexpr std::size_t kKeptSamples = 4;

// Now, as the monitor's answers give times: UTC unix seconds.
double utc_seconds_now();

struct SampledEvent {
    std::vector<std::uint8_t> bytes;
    double cut_at = 0;  // UTC unix seconds when the package worker cut it
    // Its place among the events handed to the storage worker since the workers started; none
    // when no output took it.
    std::optional<std::uint64_t> sequence;
};

struct SamplerCounts {
    std::uint64_t sampled = 0;    // copies taken
    std::uint64_t busy = 0;       // due, but skipped: the monitor held the lock
    std::uint64_t oversized = 0;  // due, but skipped: larger than the limit
    std::uint64_t replaced = 0;   // taken, but replaced by a newer one before the monitor came
};

class EventSampler {
  public:
    using Clock = std::chrono::steady_clock;

    explicit EventSampler(const MonitorSettings& settings);

    // From the package worker: `first_sequence` is the sequence of the batch's first event when
    // an output takes the batch.
    void offer(const workers::EventBatch& batch, std::optional<std::uint64_t> first_sequence);

    // From the monitor: waits until a sample may be waiting, at most `timeout`.
    void wait(Clock::duration timeout);
    // Runs `use` on the samples waiting, under the lock; whatever it leaves stays. While it
    // runs, due samples are skipped.
    void with_samples(const std::function<void(std::deque<SampledEvent>&)>& use);
    // The samples waiting, taken out.
    std::vector<SampledEvent> take();

    SamplerCounts counts() const;

  private:
    // True when a sample is due at `now`; the next one is then due an interval later.
    bool due(Clock::time_point now);

    const Clock::duration interval_;
    const std::size_t max_event_size_;
    std::atomic<Clock::rep> next_due_{0};

    std::mutex mutex_;
    std::deque<SampledEvent> kept_;
    std::condition_variable ready_;  // notified without the lock: a missed wake-up costs a wait

    std::atomic<std::uint64_t> sampled_{0}, busy_{0}, oversized_{0}, replaced_{0};
};

}  // namespace daq::monitor
