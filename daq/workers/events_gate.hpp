// Whether an output acquisition takes the events now. The storage worker closes the gate while
// it has no output and opens it when it chooses one; the package worker then drops the events it
// cuts (counted as NoDestination) instead of queueing them where nothing takes them. The gate
// starts open, so a package worker without a storage worker keeps sending.
// Opening the gate for an output also notes where that output's events begin, so that the live
// monitor can tell a sampled event's number in the output acquisition.
// Thread-safe: one atomic flag, shared by the two workers through a shared_ptr; the output's
// start behind a mutex that the data path never takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "acq/storage/acquisition.hpp"

namespace daq::workers {

// Where an output's events begin. Events reach the storage worker in the order the package
// worker handed them on, and each is stored or dropped (and counted) in that order; so the
// event handed on as number `first_sequence` (counted from 0 since the workers started) is the
// output's first, stored at `first_index`, and each later one follows it while none is dropped.
struct OutputStart {
    acq::Acquisition acquisition;
    std::uint64_t first_sequence = 0;
    std::uint64_t first_index = 0;     // the acquisition's length when it was chosen
    std::uint64_t events_dropped = 0;  // by the storage worker, before it was chosen
    std::uint64_t period = 0;          // counts the outputs chosen, so each start is told apart
};

class EventsGate {
  public:
    bool is_open() const { return open_.load(std::memory_order_relaxed); }
    // Closing also forgets the output's start.
    void set_open(bool open) {
        if (!open) {
            std::lock_guard lock(mutex_);
            start_.reset();
        }
        open_.store(open, std::memory_order_relaxed);
    }
    // Opens the gate for an output beginning at `start`.
    void open_for(OutputStart start) {
        {
            std::lock_guard lock(mutex_);
            start.period = ++periods_;
            start_ = std::move(start);
        }
        open_.store(true, std::memory_order_relaxed);
    }
    // While the output changes, events may still go to the old output or already to the new
    // one: no start is known until the new one opens.
    void forget_output_start() {
        std::lock_guard lock(mutex_);
        start_.reset();
    }
    std::optional<OutputStart> output_start() const {
        std::lock_guard lock(mutex_);
        return start_;
    }

  private:
    std::atomic<bool> open_{true};
    mutable std::mutex mutex_;
    std::optional<OutputStart> start_;
    std::uint64_t periods_ = 0;
};

using SharedEventsGate = std::shared_ptr<EventsGate>;

inline SharedEventsGate make_events_gate() {
    return std::make_shared<EventsGate>();
}

}  // namespace daq::workers
