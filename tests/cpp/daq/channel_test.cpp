/*
 * Checks a channel with many senders and many receivers, whose handles are counted: dropping the
 * last sender or receiver is what disconnects the other side. The tests therefore take care over
 * which copies are alive, resetting their own handles once threads or coroutines hold copies.
 * Receives are tried in non-blocking, blocking and coroutine form, the last driven by a local
 * io_context whose run returns when its coroutines have ended. Waits that end by timeout or
 * cancellation must leave later values for others.
 */
#include "daq/util/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <set>
#include <thread>

#include "daq/util/task.hpp"

namespace {

namespace asio = boost::asio;
using daq::util::ChannelError;
using daq::util::make_channel;
using namespace std::chrono_literals;

TEST(Channel, NonBlockingReceiveKeepsOrderAndReportsEmptyThenDisconnected) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(rx.try_receive().error(), ChannelError::Empty);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(tx.send(i));
    EXPECT_EQ(*rx.try_receive(), 0);
    // The value 0 was taken by the line before, so drain gives the rest, in sending order.
    EXPECT_EQ(rx.drain(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(tx.send(7));
    tx.reset();
    // True although 7 is still queued: this tells whether senders remain, not whether values do.
    EXPECT_TRUE(rx.is_disconnected());
    // Queued values outlive the senders; then the channel reports the disconnection.
    EXPECT_EQ(*rx.try_receive(), 7);
    EXPECT_EQ(rx.try_receive().error(), ChannelError::Disconnected);
}

TEST(Channel, SendFailsOnceEveryReceiverIsGone) {
    auto [tx, rx] = make_channel<int>();
    auto second = rx;
    rx.reset();
    // The copy in second still counts as a receiver, so the send is accepted until that one is
    // reset too.
    EXPECT_TRUE(tx.send(1));
    second.reset();
    EXPECT_TRUE(tx.is_disconnected());
    EXPECT_FALSE(tx.send(2));
}

TEST(Channel, CopiesCountAsSenders) {
    auto [tx, rx] = make_channel<int>();
    {
        auto copy = tx;
        // The copy alone now keeps the channel connected, until it is destroyed at the end of this
        // block.
        tx.reset();
        EXPECT_FALSE(rx.is_disconnected());
    }
    EXPECT_TRUE(rx.is_disconnected());
}

TEST(Channel, AsyncReceiversShareTheValuesOfConcurrentProducers) {
    constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
    asio::io_context io;
    auto [tx, rx] = make_channel<int>();
    std::mutex mutex;
    std::multiset<int> received;
    std::atomic<int> disconnected{0};
    // Each coroutine captures its own copy of the receiver. co_spawn keeps the lambda alive as
    // long as its coroutine, so the captures stay valid across suspensions.
    for (int c = 0; c < kConsumers; ++c)
        asio::co_spawn(
            io,
            [&, rx = rx]() -> asio::awaitable<void> {
                for (;;) {
                    auto value = co_await rx.receive();
                    if (!value) {
                        EXPECT_EQ(value.error(), ChannelError::Disconnected);
                        ++disconnected;
                        co_return;
                    }
                    // Two threads run the context, so consumers may insert at the same time. The
                    // lock ends with the loop body and is not held across the next co_await.
                    std::lock_guard lock(mutex);
                    received.insert(*value);
                }
            },
            asio::detached);
    rx.reset();
    std::vector<std::thread> producers;
    // Producer p sends its own range of 2000 numbers, so producer 1 sends 2000 to 3999, and
    // together they cover 0 to 7999 without overlap.
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([p, tx = tx] {
            for (int i = 0; i < kPerProducer; ++i)
                ASSERT_TRUE(tx.send(p * kPerProducer + i));
        });
    // The test's own sender must go, or the consumers would wait for more values forever and run
    // would not return.
    tx.reset();
    std::thread second_runner([&] { io.run(); });
    for (auto& t : producers)
        t.join();
    io.run();
    second_runner.join();

    EXPECT_EQ(disconnected, kConsumers);
    ASSERT_EQ(received.size(), std::size_t{kProducers * kPerProducer});
    // The multiset iterates in ascending order, so a lost or repeated value breaks the count from
    // 0 upwards.
    int expected = 0;
    for (int v : received)
        EXPECT_EQ(v, expected++);  // each value exactly once
}

TEST(Channel, ReceiveForTimesOutAndLeavesLaterValuesQueued) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>();
    std::optional<daq::util::ReceiveResult<int>> result;
    asio::co_spawn(
        io, [&, rx = rx]() -> asio::awaitable<void> { result = co_await rx.receive_for(20ms); },
        asio::detached);
    auto start = std::chrono::steady_clock::now();
    io.run();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), ChannelError::TimedOut);
    // The timed-out waiter must not swallow a later value.
    EXPECT_TRUE(tx.send(5));
    EXPECT_EQ(*rx.try_receive(), 5);
}

TEST(Channel, ReceiveForReturnsTheValueBeforeTheLimit) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>();
    std::optional<daq::util::ReceiveResult<int>> result;
    asio::co_spawn(
        io, [&, rx = rx]() -> asio::awaitable<void> { result = co_await rx.receive_for(10s); },
        asio::detached);
    std::thread sender([tx = tx] {
        std::this_thread::sleep_for(10ms);
        tx.send(9);
    });
    auto start = std::chrono::steady_clock::now();
    io.run();  // returns only once the timer is gone too
    sender.join();
    // A timer left pending would hold run for the full 10 seconds, so this bound also checks that
    // an early value cancels it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(result->value(), 9);
}

// The waiting coroutine holds the channel and the channel holds the coroutine's continuation:
// an execution context destroyed during the wait must still free both.
TEST(Channel, ATimedReceiveLeftWaitingByADestroyedContextReleasesTheChannel) {
    auto [tx, rx] = make_channel<int>();
    {
        asio::io_context io;
        // The receiver is moved into the coroutine, so no other handle keeps the receiving side
        // alive once the context is destroyed.
        asio::co_spawn(
            io,
            [receiver = std::move(rx)]() -> asio::awaitable<void> {
                co_await receiver.receive_for(1h);
            },
            asio::detached);
        io.run_for(20ms);
        EXPECT_FALSE(tx.is_disconnected());  // the waiting coroutine holds the receiver
    }
    EXPECT_TRUE(tx.is_disconnected());
}

TEST(Channel, AbortingTheWaitingTaskCancelsTheReceive) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>();
    std::optional<daq::util::ReceiveResult<int>> result;
    // The lambda is a temporary that dies after this statement, before the coroutine has finished.
    // Captures would dangle, so the receiver and the result come in as parameters, which the
    // coroutine frame keeps.
    auto task = daq::util::spawn_task(
        io.get_executor(),
        [](auto rx, auto& result) -> asio::awaitable<void> { result = co_await rx.receive(); }(
                                      rx, result),
        "receiver");
    // Gives the task time to start and suspend in receive, so that the abort meets a real wait.
    io.run_for(10ms);
    EXPECT_FALSE(task.is_finished());
    task.abort();
    io.run();
    EXPECT_TRUE(task.is_finished());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), ChannelError::Cancelled);
    // The test's own rx keeps the channel open, and the cancelled wait must not take this value.
    EXPECT_TRUE(tx.send(1));
    EXPECT_EQ(*rx.try_receive(), 1);
}

TEST(Channel, LastSenderDroppedWakesWaitingReceivers) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>();
    std::optional<daq::util::ReceiveResult<int>> async_result;
    asio::co_spawn(
        io, [&, rx = rx]() -> asio::awaitable<void> { async_result = co_await rx.receive(); },
        asio::detached);
    std::optional<daq::util::ReceiveResult<int>> blocking_result;
    // If this thread starts only after the sender is dropped, it gets the same result, as the
    // channel is then already disconnected and empty.
    std::thread blocked([&, rx = rx] { blocking_result = rx.receive_blocking(); });
    io.run_for(10ms);
    tx.reset();
    io.run();
    blocked.join();
    EXPECT_EQ(async_result->error(), ChannelError::Disconnected);
    EXPECT_EQ(blocking_result->error(), ChannelError::Disconnected);
}

TEST(Channel, BlockingReceiveHonoursItsTimeout) {
    auto [tx, rx] = make_channel<std::string>();
    // The sender tx is still alive here, so an empty channel gives a timeout and not a
    // disconnection.
    EXPECT_EQ(rx.receive_blocking(5ms).error(), ChannelError::TimedOut);
    std::thread sender([tx = tx] { tx.send("bytes"); });
    EXPECT_EQ(rx.receive_blocking(5s).value(), "bytes");
    sender.join();
}

}  // namespace
