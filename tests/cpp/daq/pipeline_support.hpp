// Helpers for the pipeline tests: a running runtime, waiting for coroutines from the test thread
// and collecting what arrives on a channel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "daq/util/channel.hpp"
#include "daq/workers/event_batch.hpp"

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

    // Keeps every thread of the runtime waiting until the returned release is called, so that
    // nothing on the runtime runs meanwhile (the UDP reader takes nothing from its socket).
    [[nodiscard]] std::promise<void> hold_threads() {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto held = std::make_shared<std::latch>(std::ssize(threads_));
        for (std::size_t i = 0; i < std::size(threads_); ++i)
            boost::asio::post(io_, [held, released] {
                held->count_down();
                released.wait();
            });
        held->wait();
        return release;
    }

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

// Every event of the batches that arrive on `rx`, until `count` events came or nothing arrived
// for `quiet`.
inline std::vector<Bytes> collect(const daq::util::Receiver<daq::workers::EventBatch>& rx,
                                  std::size_t count, std::chrono::milliseconds quiet = 2s) {
    std::vector<Bytes> events;
    while (events.size() < count) {
        auto batch = rx.receive_blocking(quiet);
        if (!batch)
            break;
        for (Bytes& event : batch->events())
            events.push_back(std::move(event));
    }
    return events;
}

// The events as one batch, back to back, as the package worker sends a cut's events.
inline daq::workers::EventBatch batch_of(const std::vector<Bytes>& events) {
    return daq::workers::EventBatch::joined(events);
}

// Waits until `done()` holds, for at most `limit`, looking again whenever a file in `directory`
// changes (inotify): for what is visible only on disk, such as the events a storager wrote.
template <class Done>
bool wait_on_disk(const std::filesystem::path& directory, Done done,
                  std::chrono::milliseconds limit = 5s) {
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0)
        return done();
    // Watching starts before the first look, so no change falls in between.
    inotify_add_watch(watch, directory.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool reached = done();
    while (!reached) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd changed{watch, POLLIN, 0};
        if (left.count() <= 0 || poll(&changed, 1, static_cast<int>(left.count())) <= 0)
            break;
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
        reached = done();
    }
    close(watch);
    return reached || done();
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
