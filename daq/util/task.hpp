// Spawned tasks that can be aborted.
//
// `spawn_task` runs a coroutine on a strand of its own, so everything the task does is
// serialised (as one task of an asynchronous runtime), while different tasks run in parallel on
// the runtime's threads. `TaskHandle::abort` requests terminal cancellation: the operation the
// task waits on completes with "operation aborted" and the task unwinds; abort never waits.
// Dropping a handle does not stop the task (it detaches); `AbortOnDrop` does.
// Thread-safe: a handle may be used from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "daq/util/channel.hpp"

namespace daq::util {

namespace detail {

struct TaskState {
    explicit TaskState(boost::asio::strand<boost::asio::any_io_executor> s, std::string n)
        : strand(std::move(s)), name(std::move(n)) {
        auto [tx, rx] = make_channel<std::monostate>();
        running = std::move(tx);
        ended = std::move(rx);
    }

    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::string name;
    boost::asio::cancellation_signal signal;  // used on the strand only
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    // Nothing is sent: the sender is dropped when the task ends, which wakes `ended`'s waiters.
    Sender<std::monostate> running;
    Receiver<std::monostate> ended;

    void finish(std::exception_ptr error);
};

}  // namespace detail

class TaskHandle {
  public:
    TaskHandle() = default;

    // Requests cancellation of the task; returns at once.
    void abort() const;
    bool is_finished() const;
    // Blocks a thread outside the task's runtime until the task ends or `timeout` passes;
    // true when it ended.
    bool wait_for(std::chrono::steady_clock::duration timeout) const;
    // Waits on the runtime until the task ends or `limit` passes; true when it ended.
    boost::asio::awaitable<bool> wait_ended(std::chrono::steady_clock::duration limit) const;
    explicit operator bool() const { return state_ != nullptr; }

  private:
    friend TaskHandle spawn_task(boost::asio::any_io_executor, boost::asio::awaitable<void>,
                                 std::string);
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TaskState> state_;
};

// Runs `task` on a new strand of `executor`. An exception escaping the task is logged with the
// task's name; an abort is not an error.
TaskHandle spawn_task(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                      std::string name);

// Owns a task and aborts it when replaced or destroyed: for a task that must not outlive its
// owner (a worker's inner task).
class AbortOnDrop {
  public:
    AbortOnDrop() = default;
    explicit AbortOnDrop(TaskHandle handle) : handle_(std::move(handle)) {}
    AbortOnDrop(AbortOnDrop&&) noexcept = default;
    AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
        if (this != &other) {
            abort();
            handle_ = std::move(other.handle_);
            other.handle_ = TaskHandle();
        }
        return *this;
    }
    AbortOnDrop(const AbortOnDrop&) = delete;
    AbortOnDrop& operator=(const AbortOnDrop&) = delete;
    ~AbortOnDrop() { abort(); }

    void abort() {
        if (handle_)
            handle_.abort();
        handle_ = TaskHandle();
    }
    const TaskHandle& handle() const { return handle_; }
    bool is_running() const { return handle_ && !handle_.is_finished(); }

  private:
    TaskHandle handle_;
};

}  // namespace daq::util
