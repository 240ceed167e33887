/*
 * Passes copies of recorded events from a producer to a slower consumer without making the
 * producer wait. An offer first passes the time check, then the size check, then tries the lock,
 * and only then copies the batch's last event into a short queue. The consumer waits on the
 * condition variable and empties the queue with take. The counters are relaxed atomics apart from
 * the lock, so they can be read at any time.
 */
#include "daq/monitor/event_sampler.hpp"

#include <algorithm>

namespace daq::monitor {

double utc_seconds_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

// The clamp keeps the division finite: a rate of 10 gives 100 ms, while 0 is raised to 0.001 and
// gives 1000 s.
EventSampler::Clock::duration interval_of(double per_second) {
    const double rate = std::clamp(per_second, 1e-3, kMaxSampleRate);
    return std::chrono::duration_cast<EventSampler::Clock::duration>(
        std::chrono::duration<double>(1.0 / rate));
}

void count(std::atomic<std::uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

EventSampler::EventSampler(const MonitorSettings& settings)
    : interval_(interval_of(settings.samples_per_second)),
      max_event_size_(settings.max_event_size) {}

bool EventSampler::due(Clock::time_point now) {
    const Clock::rep at = now.time_since_epoch().count();
    if (at < next_due_.load(std::memory_order_relaxed))
        return false;
    // Counted from now and not from the missed due time, so a pause in the offers is not followed
    // by a burst. The separate load and store rely on a single producer. The slot is used up even
    // if the offer then skips its event.
    next_due_.store(at + interval_.count(), std::memory_order_relaxed);
    return true;
}

void EventSampler::offer(const workers::EventBatch& batch,
                         std::optional<std::uint64_t> first_sequence) {
    if (batch.empty() || !due(Clock::now()))
        return;
    const std::uint64_t size = batch.sizes.back();
    if (size > max_event_size_) {
        count(oversized_);
        return;
    }
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        count(busy_);
        return;
    }
    // The last event's bytes end the batch, so its copy is the final size bytes.
    const std::uint8_t* end = batch.bytes.data() + batch.bytes.size();
    SampledEvent sample{std::vector<std::uint8_t>(end - size, end), utc_seconds_now(),
                        std::nullopt};
    // With first sequence 100 and 5 events, the last one has 104.
    if (first_sequence)
        sample.sequence = *first_sequence + batch.count() - 1;
    kept_.push_back(std::move(sample));
    if (kept_.size() > kKeptSamples) {
        kept_.pop_front();
        count(replaced_);
    }
    lock.unlock();
    count(sampled_);
    ready_.notify_one();
}

void EventSampler::wait(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    // One wait without a loop: it may return early or with nothing queued, so callers must cope
    // with an empty take.
    if (kept_.empty())
        ready_.wait_for(lock, timeout);
}

void EventSampler::with_samples(const std::function<void(std::deque<SampledEvent>&)>& use) {
    std::lock_guard lock(mutex_);
    use(kept_);
}

std::vector<SampledEvent> EventSampler::take() {
    std::vector<SampledEvent> taken;
    with_samples([&](std::deque<SampledEvent>& kept) {
        std::move(kept.begin(), kept.end(), std::back_inserter(taken));
        kept.clear();
    });
    return taken;
}

SamplerCounts EventSampler::counts() const {
    auto read = [](const std::atomic<std::uint64_t>& counter) {
        return counter.load(std::memory_order_relaxed);
    };
    return {read(sampled_), read(busy_), read(oversized_), read(replaced_)};
}

}  // namespace daq::monitor
