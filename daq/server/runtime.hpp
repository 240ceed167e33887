// The asynchronous runtime owned by a `Server`: one `io_context` run by one thread per core the
// process may run on.
// It outlives any number of service start/stop cycles; destroying it stops the threads and
// drops every task still on it. Its threads block asynchronous signals, so Ctrl-C reaches the
// host program's own threads. Thread-safe.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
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

  private:
    // How long destruction waits for outstanding work (tasks, reader threads) to finish.
    static constexpr std::chrono::seconds kDrainLimit{2};

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace daq::server
