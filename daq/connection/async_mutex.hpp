// A mutex for one device: coroutines await it without blocking their thread, and the blocking
// reader threads lock it by waiting. Waiters are served in arrival order and the lock is handed
// straight to the next waiter on unlock, so nobody can starve.
// Thread-safe: lock and unlock from any thread or coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace daq {

class AsyncMutex {
  public:
    // Holds the lock; releases it when destroyed.
    class Guard {
      public:
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_)
                mutex_->unlock();
        }

      private:
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    Guard lock_blocking();

  private:
    void unlock();

    std::mutex state_;
    bool locked_ = false;
    std::deque<std::move_only_function<void()>> waiters_;  // each one resumes one waiter
};

// The debug form of a device behind its mutex: "Mutex { SerialPort { fd: 7 } }".
inline std::string debug_mutex(std::string_view inner) {
    return "Mutex { " + std::string(inner) + " }";
}

}  // namespace daq
