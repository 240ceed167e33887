/*
 * Exercises the request and answer protocol between a worker's handler, which sends numbered
 * commands and waits for the answer with the same id, and its endpoint, which receives commands
 * and sends answers. The tests start requests as coroutines on a local io_context and run it in
 * steps, playing the worker by hand or running a small controller loop. Results land in Outcome
 * objects that are read once the context has run. Together they cover id order, matching of
 * answers, time limits, late answers, and how either side ends.
 */
#include "daq/workers/commanded_worker.hpp"
#include "daq/workers/protocol.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "daq/workers/worker_error.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using daq::workers::ControllerReply;
using daq::workers::make_worker_channels;
using Clock = std::chrono::steady_clock;

// A worker whose command is a number and whose answer is ten times it.
using Channels = daq::workers::WorkerChannels<int, int>;

// Filled in by the request's coroutine through a reference, so it must stay alive while the
// io_context can still resume that request. An empty answer means the request failed.
struct Outcome {
    std::optional<int> answer;
    Clock::duration waited{};
};

// Starts one request without waiting for it; nothing happens until the caller runs the io_context.
// The lambda captures nothing and takes its values as parameters, because parameters are kept in
// the coroutine frame, while captures would die with the temporary lambda at the first suspension.
template <class Handler, class Command>
void spawn_request(asio::io_context& io, Handler handler, Command command, Outcome& outcome) {
    asio::co_spawn(
        io,
        [](Handler handler, Command command, Outcome& outcome) -> asio::awaitable<void> {
            auto start = Clock::now();
            outcome.answer = co_await handler.request(command);
            outcome.waited = Clock::now() - start;
        }(std::move(handler), command, outcome),
        asio::detached);
}

// A controller whose one command is a number, answered with ten times it; a negative number
// finishes the loop.
struct TimesTen {
    // The second member tells the loop to finish after this answer: 4 gives {40, false}, -1 gives
    // {-10, true}.
    ControllerReply<int> handle(int command) { return {command * 10, command < 0}; }
};
using TimesTenCommand = std::variant<int>;

TEST(WorkerProtocol, IdsComeInOrderFromOneCounterSharedByAllWorkers) {
    asio::io_context io;
    auto first = make_worker_channels<int, int>();
    auto second = make_worker_channels<std::string, int>();
    // Other tests in the same process also advance the counter, so ids are checked relative to its
    // present value.
    const auto start = daq::workers::command_id_counter.load();
    Outcome a, b, c;
    spawn_request(io, first.handler, 1, a);
    // Runs the request just far enough to queue its command. Without a run between the spawns, the
    // order of the ids would depend on how the coroutines are scheduled.
    io.run_for(5ms);
    spawn_request(io, second.handler, std::string("two"), b);
    io.run_for(5ms);
    spawn_request(io, first.handler, 3, c);
    io.run_for(5ms);
    // Nobody reads the endpoints during the runs, so the commands are still queued here. The
    // second worker's id lies between the two of the first, which separate counters could not
    // give.
    EXPECT_EQ(first.endpoint.commands.try_receive()->id, start);
    EXPECT_EQ(second.endpoint.commands.try_receive()->id, start + 1);
    EXPECT_EQ(first.endpoint.commands.try_receive()->id, start + 2);
}

TEST(WorkerProtocol, ConcurrentRequestersEachGetTheirOwnAnswer) {
    asio::io_context io;
    auto [handler, endpoint] = make_worker_channels<int, int>();
    // A worker that answers the later command first.
    asio::co_spawn(
        io,
        [](auto endpoint) -> asio::awaitable<void> {
            // Taking both commands before answering keeps both requests pending together, so only
            // the id can tell whose answer is whose.
            auto one = co_await endpoint.commands.receive();
            auto two = co_await endpoint.commands.receive();
            endpoint.responses.send({two->id, two->inner * 10});
            endpoint.responses.send({one->id, one->inner * 10});
        }(std::move(endpoint)),
        asio::detached);
    Outcome a, b;
    spawn_request(io, handler, 1, a);
    spawn_request(io, handler, 2, b);
    // Two threads run the context, so the requests and the worker may resume on either one, at the
    // same time.
    std::thread helper([&] { io.run(); });
    io.run();
    // The helper may have written the outcomes; joining it first makes reading them here free of a
    // data race.
    helper.join();
    EXPECT_EQ(a.answer, 10);
    EXPECT_EQ(b.answer, 20);
    EXPECT_EQ(handler.pending_count(), 0u);
}

TEST(WorkerProtocol, UnansweredRequestFailsAfterTheLimitNotBefore) {
    asio::io_context io;
    // The endpoint is never read but must stay in scope: if it were gone, the channel would be
    // closed and the request would not have to wait for its limit.
    auto [handler, endpoint] = make_worker_channels<int, int>(50ms);
    Outcome outcome;
    spawn_request(io, handler, 1, outcome);
    io.run();
    EXPECT_FALSE(outcome.answer);
    EXPECT_GE(outcome.waited, 50ms);
    // Generous, so that a slow machine does not fail the test; the lower bound is the exact one.
    EXPECT_LT(outcome.waited, 2s);
    EXPECT_THROW(daq::workers::expect_response(outcome.answer,
                                               "package worker request failed; the channels "
                                               "were dropped"),
                 daq::workers::BrokenInvariant);
}

TEST(WorkerProtocol, LateAnswersAreNeverDelivered) {
    asio::io_context io;
    auto [handler, endpoint] = make_worker_channels<int, int>(20ms);
    Outcome late;
    spawn_request(io, handler, 1, late);
    // Returns when the request has given up. The context is then stopped for lack of work and runs
    // nothing more until it is restarted.
    io.run();
    ASSERT_FALSE(late.answer);
    // Giving up does not withdraw the command, so a slow worker can still take it and answer with
    // an id nobody waits for.
    auto stale = endpoint.commands.try_receive();
    ASSERT_TRUE(stale);

    // The next request is answered after the stale answer arrives; it must get its own.
    io.restart();
    Outcome fresh;
    spawn_request(io, handler, 2, fresh);
    // Shorter than the 20ms limit, so the second request has sent its command and is still waiting
    // when the answers go out.
    io.run_for(5ms);
    auto current = endpoint.commands.try_receive();
    ASSERT_TRUE(current);
    // Sending succeeds even though the requester has left; the unlikely 999 would show up in
    // `fresh` if answers were matched by order of arrival.
    EXPECT_TRUE(endpoint.responses.send({stale->id, 999}));
    EXPECT_TRUE(endpoint.responses.send({current->id, 20}));
    io.run();
    EXPECT_EQ(fresh.answer, 20);
    EXPECT_EQ(handler.pending_count(), 0u);  // nothing kept for the late answer
}

TEST(WorkerProtocol, ControllerAnswersInOrderAndFinishesOnItsStopCommand) {
    asio::io_context io;
    auto [handler, endpoint] = make_worker_channels<TimesTenCommand, int>(50ms);
    bool controller_done = false;
    asio::co_spawn(
        io,
        [](auto endpoint, bool& done) -> asio::awaitable<void> {
            // Declared inside the coroutine so that it lives in the frame as long as the loop that
            // uses it.
            TimesTen controller;
            co_await daq::workers::run_task_controller(std::move(endpoint), controller);
            done = true;
        }(std::move(endpoint), controller_done),
        asio::detached);
    Outcome first, stop, after_stop;
    spawn_request(io, handler, 4, first);
    io.run_for(10ms);
    spawn_request(io, handler, -1, stop);  // a negative command finishes the controller
    io.run_for(10ms);
    EXPECT_TRUE(controller_done);
    spawn_request(io, handler, 5, after_stop);
    io.run();
    EXPECT_EQ(first.answer, 40);
    // The stop command gets its own answer before the loop ends.
    EXPECT_EQ(stop.answer, -10);
    EXPECT_FALSE(after_stop.answer);  // accepted by the channel, never answered
}

TEST(WorkerProtocol, ControllerEndsWhenEveryRequesterIsGone) {
    asio::io_context io;
    // Optional, so that the test can destroy the handler at a chosen moment while the context
    // lives on.
    auto channels = std::make_optional(make_worker_channels<TimesTenCommand, int>());
    bool controller_done = false;
    asio::co_spawn(
        io,
        [](auto endpoint, bool& done) -> asio::awaitable<void> {
            TimesTen controller;
            co_await daq::workers::run_task_controller(std::move(endpoint), controller);
            done = true;
        }(std::move(channels->endpoint), controller_done),
        asio::detached);
    io.run_for(5ms);
    // The endpoint has already moved into the coroutine, so this drops the only handler while the
    // controller waits for a command.
    channels.reset();
    io.run();
    EXPECT_TRUE(controller_done);
}

TEST(WorkerProtocol, ClosedCommandChannelGivesNothingAtOnce) {
    asio::io_context io;
    auto [handler, endpoint] = make_worker_channels<int, int>(10s);
    // Closes the receiving side before anything is sent. With a limit of 10s, an end within 1s can
    // only come from noticing the closed channel.
    endpoint.commands.reset();
    Outcome outcome;
    spawn_request(io, handler, 1, outcome);
    io.run();
    EXPECT_FALSE(outcome.answer);
    EXPECT_LT(outcome.waited, 1s);
}

// Callers decide on the worker and kind, never on the text: both the connection and the answer
// worker have a SendFailed. The debug form is what the logs show of a failed board write.
TEST(WorkerError, KeepsTheWorkersOwnErrorTyped) {
    using daq::workers::WorkerError;
    using Connection = daq::workers::connection::ConnectionWorkerError;
    using Answer = daq::workers::answers::AnswerWorkerError;
    const WorkerError error{Connection(Connection::Kind::SendFailed)};
    EXPECT_TRUE(error.is(Connection::Kind::SendFailed));
    EXPECT_FALSE(error.is(Connection::Kind::NoConnection));
    EXPECT_FALSE(error.is(Answer::Kind::SendFailed));
    EXPECT_EQ(error.debug(), "Connection(SendFailed)");
    EXPECT_EQ(WorkerError{Answer(Answer::Kind::ReceiveTimeout)}.debug(), "Answer(ReceiveTimeout)");
}

}  // namespace
