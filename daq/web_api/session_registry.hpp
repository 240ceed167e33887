// The open HTTP connections of one service, so that they can be drained (graceful shutdown:
// idle connections are closed at once, busy ones after their response) or aborted together,
// and so that the longest-idle ones can give way when the process runs out of descriptors. It
// also tells when the service goes quiet: no connection busy any more.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "daq/util/channel.hpp"
#include "daq/util/task.hpp"

namespace daq::web_api {

class SessionRegistry {
  public:
    // `on_quiet` runs (outside the registry's lock) each time the last busy connection becomes
    // idle or closes.
    explicit SessionRegistry(std::function<void()> on_quiet = {});

    // A connection is registered before its task starts, then given its task.
    std::uint64_t reserve();
    void attach(std::uint64_t id, util::TaskHandle task);
    void remove(std::uint64_t id);

    // Marks a connection busy (a request is being served) or idle (waiting for the next
    // request); false when the service is draining and the connection should close instead.
    bool set_busy(std::uint64_t id, bool busy);

    // Aborts up to `count` idle connections, those idle the longest first; how many it aborted.
    std::size_t close_oldest_idle(std::size_t count);

    // Starts draining: idle connections are aborted, busy ones close after their response.
    void drain();
    void abort_all();

    // Completes once no connection is left (after `drain` or `abort_all`).
    util::Receiver<int> all_closed() const { return closed_rx_; }

  private:
    struct Entry {
        util::TaskHandle task;
        bool busy = false;
        bool closing = false;
        std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
    };
    void notify_if_empty();
    // Keeps the count of busy connections as `entry` becomes `busy`; true when none is left.
    bool mark_busy(Entry& entry, bool busy);

    std::function<void()> on_quiet_;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> sessions_;
    std::size_t busy_count_ = 0;
    std::uint64_t next_id_ = 0;
    bool draining_ = false;
    util::Sender<int> closed_tx_;
    util::Receiver<int> closed_rx_;
};

}  // namespace daq::web_api
