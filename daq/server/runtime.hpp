// The asynchronous runtime owned by a `Server`: one `io_context` run by one thread per core the
// process may run on, and the data path's own.
// Board data goes from the UDP reader to the package worker many thousand times a second. On a
// context run by several threads each of those hand-offs, and each wait for the socket, may wake
// another sleeping thread and move the task there; so where there is more than one thread, the
// board's socket, the reader and the package worker are on a context of their own, run by one
// thread, where a hand-off is queued and run on that same thread without a wake-up. HTTP keeps
// the other threads. On one core both are the same context.
// It outlives any number of service start/stop cycles; destroying it stops the threads and
// drops every task still on it. Its threads block asynchronous signals, so Ctrl-C reaches the
// host program's own threads. Thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace daq::server {

// The cores this process may run on (its CPU affinity), at least 1. A server pinned to one core
// gains nothing from a second runtime thread but the switches between the two.
unsigned usable_cores();

class Runtime {
  public:
    explicit Runtime(unsigned threads = usable_cores());
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return io_; }
    boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
    // Where the reader and the package worker run: a context of one thread of its own when the
    // runtime has more than one thread, else the runtime's.
    boost::asio::io_context::executor_type data_path_executor() {
        return data_path_ ? data_path_->get_executor() : io_.get_executor();
    }
    // Whether the data path has a thread of its own.
    bool has_own_data_path() const { return data_path_ != nullptr; }

  private:
    // How long destruction waits for outstanding work (tasks, reader threads) to finish.
    static constexpr std::chrono::seconds kDrainLimit{2};

    // An io_context whose pending handlers can be dropped while the other context still stands:
    // a task on either may hold objects or work of the other.
    struct Context : boost::asio::io_context {
        using boost::asio::execution_context::shutdown;
        using boost::asio::io_context::io_context;
    };
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    void start_threads(Context& context, unsigned count, const char* name);

    Context io_;
    WorkGuard work_;
    std::unique_ptr<Context> data_path_;  // null on one thread
    std::optional<WorkGuard> data_path_work_;
    std::vector<std::thread> threads_;
};

}  // namespace daq::server
