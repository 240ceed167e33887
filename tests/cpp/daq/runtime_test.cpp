#include "daq/server/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>

#include <future>
#include <memory>
#include <set>
#include <thread>

#include "daq/util/channel.hpp"

namespace {

namespace asio = boost::asio;
using daq::server::Runtime;
using daq::util::make_channel;

// What the thread that ran a hand-off loop saw: which threads ran its two tasks, and how often it
// slept waiting (voluntary context switches) meanwhile.
struct HandOffs {
    std::set<std::thread::id> threads;
    long sleeps = 0;
};

long voluntary_switches_of_this_thread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// A producer task sends `count` values one at a time to a consumer task that waits for each,
// both on `executor`: the hand-off of the board bytes from the reader to the package worker.
HandOffs hand_off(asio::any_io_executor executor, int count) {
    using Threads = std::set<std::thread::id>;
    auto [tx, rx] = make_channel<int>();
    // One set for each task: on several threads the two may run at the same time.
    auto consumer_threads = std::make_shared<Threads>();
    auto producer_threads = std::make_shared<Threads>();
    auto consumer = [](daq::util::Receiver<int> rx, int count,
                       std::shared_ptr<Threads> threads) -> asio::awaitable<long> {
        const long before = voluntary_switches_of_this_thread();
        for (int i = 0; i < count; ++i) {
            auto value = co_await rx.receive();
            EXPECT_EQ(value.value_or(-1), i);
            threads->insert(std::this_thread::get_id());
        }
        co_return voluntary_switches_of_this_thread() - before;
    };
    auto producer = [](daq::util::Sender<int> tx, int count,
                       std::shared_ptr<Threads> threads) -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
            EXPECT_TRUE(tx.send(i));
            threads->insert(std::this_thread::get_id());
            // Let the consumer take it before the next: one wake-up per value, at most.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    };
    auto consumed = asio::co_spawn(executor, consumer(std::move(rx), count, consumer_threads),
                                   asio::use_future);
    auto produced = asio::co_spawn(executor, producer(std::move(tx), count, producer_threads),
                                   asio::use_future);
    produced.get();
    const long sleeps = consumed.get();
    HandOffs result{*consumer_threads, sleeps};
    result.threads.insert(producer_threads->begin(), producer_threads->end());
    return result;
}

TEST(Runtime, OnOneThreadTheDataPathIsTheRuntimesOwnContext) {
    Runtime runtime(1);
    EXPECT_FALSE(runtime.has_own_data_path());
    EXPECT_TRUE(runtime.data_path_executor() == runtime.executor());
}

// The reader's and the package worker's hand-offs stay on the data path's one thread, which
// never sleeps while either has work; on the runtime's own threads the same tasks hop between
// threads (printed, not asserted: how often depends on the scheduler).
TEST(Runtime, HandOffsOnTheDataPathStayOnOneThreadWithoutWakeUps) {
    constexpr int kValues = 20000;
    Runtime runtime(4);
    ASSERT_TRUE(runtime.has_own_data_path());
    const HandOffs data_path = hand_off(runtime.data_path_executor(), kValues);
    EXPECT_EQ(data_path.threads.size(), 1u);
    // A handful at most, for the start: never one per value.
    EXPECT_LT(data_path.sleeps, 10) << "the consumer slept between hand-offs";

    const HandOffs shared = hand_off(runtime.executor(), kValues);
    std::printf(
        "%d hand-offs: data path %zu thread(s), %ld sleeps; runtime's 4 threads: %zu "
        "thread(s), %ld sleeps of the last consumer thread\n",
        kValues, data_path.threads.size(), data_path.sleeps, shared.threads.size(), shared.sleeps);
}

// A task on one context holding a socket of the other (as the connection worker's loop holds the
// board's socket, opened on the data path) and waiting on a timer of that other context, in both
// directions: both are dropped when the runtime goes, without touching a context already gone
// (the sanitizer builds see to that).
TEST(Runtime, DestructionDropsTasksThatHoldObjectsOfTheOtherContext) {
    auto waits = [](asio::io_context& timers,
                    std::shared_ptr<asio::ip::udp::socket> socket) -> asio::awaitable<void> {
        asio::steady_timer timer(timers, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
        if (socket)
            socket->close();
    };
    auto data_path_context = [](Runtime& runtime) -> asio::io_context& {
        return asio::query(runtime.data_path_executor(), asio::execution::context);
    };
    Runtime runtime(3);
    auto socket = std::make_shared<asio::ip::udp::socket>(runtime.context(), asio::ip::udp::v4());
    asio::co_spawn(runtime.data_path_executor(), waits(runtime.context(), std::move(socket)),
                   asio::detached);
    asio::co_spawn(runtime.executor(), waits(data_path_context(runtime), nullptr), asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace
