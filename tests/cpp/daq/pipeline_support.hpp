// Helpers for the pipeline tests: a running runtime, waiting for coroutines from the test thread
// and collecting what arrives on a channel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "daq/util/channel.hpp"

namespace pipeline_support {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// An io_context run by two threads for the life of the object.
class Runtime {
  public:
    Runtime() : work_(io_.get_executor()) {
        for (auto& thread : threads_)
            thread = std::thread([this] { io_.run(); });
    }
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_)
            thread.join();
    }

    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs `task` on the runtime and waits for its result on the calling thread.
    template <class T>
    T sync(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread threads_[2];
};

// Everything that arrives on `rx` until `count` values came or nothing arrived for `quiet`.
inline std::vector<Bytes> collect(const daq::util::Receiver<Bytes>& rx, std::size_t count,
                                  std::chrono::milliseconds quiet = 2s) {
    std::vector<Bytes> values;
    while (values.size() < count) {
        auto value = rx.receive_blocking(quiet);
        if (!value)
            break;
        values.push_back(std::move(*value));
    }
    return values;
}

// Polls `condition` every millisecond for up to `limit`; its last result.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// `count` bytes counting up from `first`, wrapping at 256; filler that avoids stop words made
// of high bytes.
inline Bytes filler(std::size_t count, std::uint8_t first = 0) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>((first + i) % 0x80);
    return bytes;
}

}  // namespace pipeline_support
