// Whether an output acquisition takes the events now. The storage worker closes the gate while
// it has no output and opens it when it chooses one; the package worker then drops the events it
// cuts (counted as NoDestination) instead of queueing them where nothing takes them. The gate
// starts open, so a package worker without a storage worker keeps sending.
// Thread-safe: one atomic flag, shared by the two workers through a shared_ptr.
#pragma once

#include <atomic>
#include <memory>

namespace daq::workers {

class EventsGate {
  public:
    bool is_open() const { return open_.load(std::memory_order_relaxed); }
    void set_open(bool open) { open_.store(open, std::memory_order_relaxed); }

  private:
    std::atomic<bool> open_{true};
};

using SharedEventsGate = std::shared_ptr<EventsGate>;

inline SharedEventsGate make_events_gate() {
    return std::make_shared<EventsGate>();
}

}  // namespace daq::workers
