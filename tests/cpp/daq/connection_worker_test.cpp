#include "daq/workers/connection_worker.hpp"

#include <gtest/gtest.h>

#include "daq/connection_support.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <latch>
#include <memory>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using connection_support::PseudoTerminal;
using connection_support::ScopedFakeFtdi;
using daq::Connection;
using daq::workers::BoardChunk;
using daq::workers::connection::BoardBytes;
using daq::workers::connection::ConnectionResult;
using daq::workers::connection::ConnectionWorker;
using daq::workers::connection::ConnectionWorkerError;
using daq::workers::connection::ResponseInner;
using logging::Level;
using testing_support::LogCapture;
using Bytes = std::vector<std::uint8_t>;
using Kind = ConnectionWorkerError::Kind;
using namespace std::chrono_literals;
namespace cw = daq::workers::connection;

// Port 0 makes the system pick a free port at bind time, so tests need no fixed numbers; the
// socket's local_endpoint() then tells the real one.
udp::endpoint loopback(std::uint16_t port = 0) {
    return {asio::ip::make_address("127.0.0.1"), port};
}

// The result is tested for an error first, so the variant is looked at only when there is one. An
// error and a response other than Done both give false.
bool is_done(const ConnectionResult& result) {
    return result && std::holds_alternative<cw::Done>(*result);
}

// A worker running on a two-thread runtime, with the board-bytes channel's receiving end.
class ConnectionWorkerTest : public ::testing::Test {
  protected:
    // The guard keeps io.run() from returning while no handler is pending. The worker's loop is
    // spawned before the threads exist; it stays queued until they call run().
    ConnectionWorkerTest() : work(io.get_executor()) {
        auto [tx, rx] = daq::util::make_channel<BoardChunk>();
        board_bytes = std::move(rx);
        worker.emplace(std::move(tx));
        controller = asio::co_spawn(io, worker->start(), asio::use_future);
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
    }

    // The order matters: the loop is stopped and the worker destroyed while the threads still run
    // the context, then the guard is released so that run() can return, and only then are the
    // threads joined. Joining with the guard still held would wait forever.
    ~ConnectionWorkerTest() override {
        // A zero wait only polls the future, so stop is requested just when the loop is still
        // running.
        if (controller.valid() && controller.wait_for(0s) != std::future_status::ready)
            call(worker->stop());
        worker.reset();
        work.reset();
        for (auto& thread : threads)
            thread.join();
    }

    // Runs `task` on the runtime and waits for its result.
    template <typename T>
    T call(asio::awaitable<T> task) {
        // The optional spares T a default constructor. The coroutine refers to `result` and `task`
        // on this stack frame, which holds because get() blocks until it has finished. An
        // exception from the task is rethrown by get(), so it surfaces in the test. Call it from
        // the test thread: on a runtime thread it would block one of the two.
        std::optional<T> result;
        auto body = [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); };
        asio::co_spawn(io, body(), asio::use_future).get();
        return std::move(*result);
    }

    // Separate overload because an optional cannot hold void; get() still waits and rethrows.
    void call(asio::awaitable<void> task) {
        asio::co_spawn(io, std::move(task), asio::use_future).get();
    }

    ConnectionResult request(cw::CommandInner command) {
        return call(worker->request(std::move(command)));
    }

    std::optional<Connection> current() { return call(worker->connection()); }

    // The bytes of the next chunk on the board-bytes channel, or nothing within `timeout`;
    // the marker a reader sends when it ends carries no bytes and is passed over.
    std::optional<BoardBytes> next_bytes(std::chrono::milliseconds timeout = 1s) {
        // A stream-end marker leads to another pass with the full timeout again, so a call can
        // last longer than `timeout` when markers arrive.
        for (;;) {
            auto got = board_bytes.receive_blocking(timeout);
            if (!got)
                return std::nullopt;
            if (!got->stream_end)
                return BoardBytes(got->bytes.begin(), got->bytes.end());
        }
    }

    // Everything arriving within `timeout`, joined.
    BoardBytes collect(std::size_t count, std::chrono::milliseconds timeout = 1s) {
        // Returns as soon as `count` bytes are there, and may return more, since chunks are
        // appended whole. At the deadline it returns what it has, so asking for one byte too many
        // proves that no further byte came.
        BoardBytes all;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Short 10 ms waits let the deadline be checked between chunks.
        while (all.size() < count && std::chrono::steady_clock::now() < deadline)
            if (auto got = next_bytes(10ms))
                all.insert(all.end(), got->begin(), got->end());
        return all;
    }

    // Declared first, so it is built before and destroyed after the members that run on it.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    // Tests may reset this end to play a consumer that has gone away.
    daq::util::Receiver<BoardChunk> board_bytes;
    // Optional so that it can be built once the channel exists and be destroyed at a chosen point
    // in the destructor.
    std::optional<ConnectionWorker> worker;
    // Becomes ready when the worker's start() returns.
    std::future<void> controller;
    std::vector<std::thread> threads;
};

// A datagram of `size` bytes: a 16-byte header of 0xEE, then 0, 1, 2, ...
Bytes datagram(std::size_t size) {
    // The data is the index less 16, cut to a byte: datagram(18) carries {0, 1}, and index 272
    // starts again at 0.
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = i < 16 ? 0xEE : static_cast<std::uint8_t>(i - 16);
    return bytes;
}

TEST_F(ConnectionWorkerTest, WithoutConnectionSendingFailsAndDisconnectSucceeds) {
    // The command is logged even though there is no connection to send it on, so the capture has
    // to be in place before the call.
    auto capture = LogCapture::install();
    auto sent = call(worker->send_command({0xAD, 0x00, 0x01, 0x02}));
    capture->uninstall();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), Kind::NoConnection);
    EXPECT_TRUE(capture->contains(Level::Debug, "Sending command: [AD, 00, 01, 02]"));
    // Disconnecting with nothing connected counts as success, not as NoConnection.
    EXPECT_TRUE(is_done(request(cw::Disconnect{})));
    EXPECT_FALSE(current());
}

// Adds a plain UDP socket that plays the board. Its tests learn the worker's receiver port through
// current() and send datagrams to it.
class UdpWorkerTest : public ConnectionWorkerTest {
  protected:
    UdpWorkerTest() : board(board_io, loopback()) {}

    // Expects a UDP connection: the pointer is dereferenced unchecked.
    udp::endpoint receiver_of(const Connection& connection) {
        return connection.get_if<daq::UdpConnection>()->socket()->local_endpoint();
    }

    // Connects to `board` with an ephemeral receiver port and returns that port's address.
    udp::endpoint connect(udp::socket& to) {
        EXPECT_TRUE(is_done(call(worker->connect_udp(to.local_endpoint(), loopback()))));
        auto connection = current();
        // Throws because gtest's ASSERT macros return without a value and so cannot be used in a
        // function that returns an endpoint.
        if (!connection)
            throw std::runtime_error("no connection");
        return receiver_of(*connection);
    }

    // Must precede `board`, which is constructed on it.
    asio::io_context board_io;
    udp::socket board;
};

TEST_F(UdpWorkerTest, DatagramsLoseTheirHeaderAndMalformedOnesEndTheReader) {
    auto capture = LogCapture::install();
    auto receiver = connect(board);
    board.send_to(asio::buffer(datagram(17)), receiver);
    // 17 bytes less the 16-byte header leave one byte, the smallest datagram that delivers data.
    EXPECT_EQ(next_bytes(), (BoardBytes{0}));
    board.send_to(asio::buffer(datagram(1500)), receiver);
    auto full = next_bytes();
    ASSERT_TRUE(full);
    // 1500 - 16 = 1484 bytes of data.
    EXPECT_EQ(full->size(), 1484u);
    auto sent = datagram(1500);
    EXPECT_EQ(*full, BoardBytes(sent.begin() + 16, sent.end()));

    // Another sender is not the board: not delivered.
    udp::socket stranger(board_io, loopback());
    stranger.send_to(asio::buffer(datagram(40)), receiver);
    EXPECT_FALSE(next_bytes(100ms));

    // A 16-byte datagram ends the reader; the connection stays and still sends.
    board.send_to(asio::buffer(datagram(16)), receiver);
    // Were the reader still running, this one would deliver {0, 1, 2, 3}; the silence shows that
    // it has ended.
    board.send_to(asio::buffer(datagram(20)), receiver);
    EXPECT_FALSE(next_bytes(200ms));
    EXPECT_TRUE(capture->contains(
        Level::Error, "Return package is malformed, check IP address and/or firmware."));
    capture->uninstall();
    EXPECT_TRUE(current());
    EXPECT_TRUE(is_done(call(worker->send_command({0xAD, 0x01}))));
    std::uint8_t got[16];
    // Two bytes for a two-byte command: nothing is put in front of outgoing data.
    EXPECT_EQ(board.receive(asio::buffer(got)), 2u);
    EXPECT_EQ(got[0], 0xAD);
}

// Datagrams go on in as few chunks as the reader's batches allow, but a chunk never spans a
// loss: the datagram after a truncated one (whose tail is lost) starts a chunk marked with the
// gap, and everything before the loss is delivered whole and unmarked.
TEST_F(UdpWorkerTest, AChunkEndsWhereADatagramWasTruncated) {
    auto receiver = connect(board);
    // The 1600-byte datagram is the one that gets truncated; the others fit in 1500 bytes.
    const std::vector<Bytes> sent = {datagram(1500), datagram(900), datagram(1600), datagram(300),
                                     datagram(1500)};
    for (const Bytes& bytes : sent)
        board.send_to(asio::buffer(bytes), receiver);
    // `most` caps the data at what fits behind the header: 1600 - 16 = 1584 is cut to 1484, while
    // the 900-byte datagram keeps all its 884.
    auto payload = [&](std::size_t i, std::size_t most = 1484) {
        return BoardBytes(sent[i].begin() + 16,
                          sent[i].begin() + 16 + std::min(most, sent[i].size() - 16));
    };
    BoardBytes before_loss, after_loss;
    // The truncated datagram belongs to the part before the loss, since its first 1484 bytes still
    // arrive: 1484 + 884 + 1484 = 3852 bytes, followed by 284 + 1484 = 1768 after the loss.
    for (std::size_t i : {0, 1, 2}) {
        auto part = payload(i);
        before_loss.insert(before_loss.end(), part.begin(), part.end());
    }
    for (std::size_t i : {3, 4}) {
        auto part = payload(i);
        after_loss.insert(after_loss.end(), part.begin(), part.end());
    }
    BoardBytes got_before, got_after;
    int marked = 0;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // How the data is split into chunks is left open, so the loop counts bytes, and the deadline
    // turns missing data into a failed comparison instead of a hang.
    while (got_before.size() + got_after.size() < before_loss.size() + after_loss.size() &&
           std::chrono::steady_clock::now() < deadline) {
        // Read straight from the channel, because next_bytes() would discard the gap mark.
        auto chunk = board_bytes.receive_blocking(10ms);
        if (!chunk || chunk->stream_end)
            continue;
        // Counted before the target is chosen, so the marked chunk itself goes to the part after
        // the loss. A second mark would make the count 2 and fail the test.
        marked += chunk->gap_before;
        BoardBytes& into = (marked > 0) ? got_after : got_before;
        into.insert(into.end(), chunk->bytes.begin(), chunk->bytes.end());
    }
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(got_before, before_loss);
    EXPECT_EQ(got_after, after_loss);
}

// Datagrams land in slots of the reader's buffer; shorter ones are closed up, so the chunks
// hold the data back to back, without a gap mark, whatever the datagrams' sizes. A read of many
// datagrams goes on in the buffer it was received into, behind the room left for the package
// worker; a read of a few is copied out. The runtime is held while the board sends, so the
// first reads take full batches and the last one the few left over.
TEST_F(UdpWorkerTest, DatagramsOfAnySizeCloseUpIntoOneRun) {
    auto receiver = connect(board);
    // Sizes 17 and 18 carry just one and two bytes, so nearly empty slots sit between full ones;
    // 150 full datagrams follow, 158 in all.
    std::vector<std::size_t> sizes = {1500, 900, 17, 1500, 300, 1499, 18, 1500};
    sizes.resize(sizes.size() + 150, 1500);
    // Shared with the handlers, which may still be waking when the test ends.
    auto holding = std::make_shared<std::latch>(2);
    auto sent = std::make_shared<std::latch>(1);
    // Each handler blocks the thread it runs on, so two handlers occupy both runtime threads and
    // the reader cannot run.
    for (int i = 0; i < 2; ++i)
        asio::post(io, [holding, sent] {
            holding->count_down();
            sent->wait();
        });
    // Sending must wait until both threads are held; otherwise the reader could pick up the first
    // datagrams in small reads.
    holding->wait();
    BoardBytes expected;
    std::uint8_t mark = 0;
    for (std::size_t size : sizes) {
        Bytes bytes = datagram(size);
        // 37 is odd, so the byte-sized mark repeats only after 256 datagrams, more than the 158
        // sent. Swapped or repeated data therefore shows in the comparison.
        mark += 37;  // each datagram's data differs from the others'
        for (std::size_t i = 16; i < size; ++i)
            bytes[i] ^= mark;
        board.send_to(asio::buffer(bytes), receiver);
        expected.insert(expected.end(), bytes.begin() + 16, bytes.end());
    }
    // Frees both threads; the datagrams are by now queued at the receiver's socket.
    sent->count_down();
    BoardBytes got;
    int marked = 0;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        auto chunk = board_bytes.receive_blocking(10ms);
        if (!chunk || chunk->stream_end)
            continue;
        marked += chunk->gap_before;
        got.insert(got.end(), chunk->bytes.begin(), chunk->bytes.end());
    }
    EXPECT_EQ(marked, 0);
    EXPECT_EQ(got, expected);
}

// A datagram of zero bytes ends the reader like a malformed one but is logged with another text.
// The 20-byte datagram after it must not be delivered.
TEST_F(UdpWorkerTest, AnEmptyDatagramEndsTheReader) {
    auto capture = LogCapture::install();
    auto receiver = connect(board);
    board.send_to(asio::buffer(Bytes{}), receiver);
    board.send_to(asio::buffer(datagram(20)), receiver);
    EXPECT_FALSE(next_bytes(200ms));
    capture->uninstall();
    EXPECT_TRUE(
        capture->contains(Level::Error, "Error receiving data from the socket; aborting..."));
}

TEST_F(UdpWorkerTest, ARefusedCommandDoesNotEndTheReader) {
    // Taken before the close, because a closed socket has no local endpoint to ask for; the same
    // address is bound again below.
    auto board_address = board.local_endpoint();
    auto receiver = connect(board);
    board.close();  // the board's port is closed: the command draws "port unreachable"
    // The send itself succeeds: UDP does not wait for the other side, so a refusal can only show
    // up later on the socket.
    EXPECT_TRUE(is_done(call(worker->send_command({0xAD}))));
    // Leaves time for the refusal to reach the worker's socket while the reader is waiting on it.
    std::this_thread::sleep_for(50ms);
    udp::socket board_again(board_io, board_address);
    board_again.send_to(asio::buffer(datagram(18)), receiver);
    EXPECT_EQ(next_bytes(), (BoardBytes{0, 1}));
}

TEST_F(UdpWorkerTest, ABusyReceiverPortKeepsTheOldConnection) {
    auto receiver = connect(board);
    // Holds a port outside the worker, so that binding the new receiver to it must fail.
    udp::socket squatter(board_io, loopback());
    auto failed = call(worker->connect_udp(board.local_endpoint(), squatter.local_endpoint()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Kind::ConnectionFailed);
    auto connection = current();
    ASSERT_TRUE(connection);
    // The same receiver port shows that the old connection was kept, and the datagram below that
    // its reader still runs.
    EXPECT_EQ(receiver_of(*connection), receiver);
    board.send_to(asio::buffer(datagram(18)), receiver);
    EXPECT_EQ(next_bytes(), (BoardBytes{0, 1}));
}

TEST_F(UdpWorkerTest, ReconnectingWithTheSameAddressesReplacesTheSocket) {
    auto receiver = connect(board);
    // The old socket holds the receive address: it must go before the new one can bind.
    ASSERT_TRUE(is_done(call(worker->connect_udp(board.local_endpoint(), receiver))));
    // The receiver now has an explicit port, so an unchanged endpoint is expected, and the
    // datagram below has to come through the new socket.
    auto connection = current();
    ASSERT_TRUE(connection);
    EXPECT_EQ(receiver_of(*connection), receiver);
    board.send_to(asio::buffer(datagram(18)), receiver);
    EXPECT_EQ(next_bytes(), (BoardBytes{0, 1}));
}

// The receiver is an IPv4 socket and cannot be connected to an IPv6 address. Unlike the busy port,
// this failure leaves the worker without the earlier connection.
TEST_F(UdpWorkerTest, AnIpv6BoardForAnIpv4ReceiverLeavesNoConnection) {
    connect(board);
    auto capture = LogCapture::install();
    auto failed =
        call(worker->connect_udp(udp::endpoint(asio::ip::make_address("::1"), 4660), loopback()));
    capture->uninstall();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Kind::ConnectionFailed);
    EXPECT_FALSE(current());
    bool logged = false;
    // Only the start of the message is compared, so the error number after it may be any.
    for (const auto& event : capture->events())
        logged |= event.level == Level::Error &&
                  event.message.starts_with("Failed to connect UDP due to: Os { code: ");
    EXPECT_TRUE(logged);
}

TEST_F(UdpWorkerTest, ASecondConnectReplacesTheFirst) {
    auto first_receiver = connect(board);
    udp::socket second_board(board_io, loopback());
    auto capture = LogCapture::install();
    auto second_receiver = connect(second_board);
    capture->uninstall();
    EXPECT_TRUE(
        capture->contains(Level::Debug, fmt::format("Connected to board: 127.0.0.1:{} via UDP",
                                                    second_board.local_endpoint().port())));

    // The two datagrams differ in size, so the result tells them apart: {0} would come from the
    // first board, {0, 1} comes from the second.
    board.send_to(asio::buffer(datagram(17)), first_receiver);
    second_board.send_to(asio::buffer(datagram(18)), second_receiver);
    EXPECT_EQ(next_bytes(), (BoardBytes{0, 1}));
    EXPECT_FALSE(next_bytes(100ms));
}

TEST_F(ConnectionWorkerTest, SerialBytesFlowBothWaysAndReconnectingToTheHeldPortFails) {
    PseudoTerminal pty;
    EXPECT_TRUE(is_done(request(cw::ConnectSerial{pty.slave_path(), 115200})));
    pty.write({1, 2, 3, 4});
    // Serial bytes have no message boundaries and may arrive in several chunks, so they are
    // collected by count.
    EXPECT_EQ(collect(4), (BoardBytes{1, 2, 3, 4}));
    EXPECT_TRUE(is_done(call(worker->send_command({0xAD, 0x00}))));
    EXPECT_EQ(pty.read(2), (Bytes{0xAD, 0x00}));

    // The worker's own connection holds the port. The attempt fails and the old one stays, still
    // at 115200 baud and still delivering.
    auto again = request(cw::ConnectSerial{pty.slave_path(), 9600});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), Kind::ConnectionFailed);
    auto connection = current();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->get_if<daq::SerialConnection>()->info().baud_rate, 115200u);
    pty.write({5});
    EXPECT_EQ(collect(1), (BoardBytes{5}));
}

TEST_F(ConnectionWorkerTest, DisconnectReleasesTheSerialPort) {
    PseudoTerminal pty;
    EXPECT_TRUE(is_done(request(cw::ConnectSerial{pty.slave_path(), 115200})));
    EXPECT_TRUE(is_done(request(cw::Disconnect{})));
    EXPECT_FALSE(current());
    // The reader thread lets go of its copy at its next check.
    bool reopened = false;
    // Opening is retried for about a second (100 tries, 10 ms apart), since disconnect can be
    // answered before the reader thread has released the port.
    for (int i = 0; i < 100 && !reopened; ++i) {
        reopened = is_done(request(cw::ConnectSerial{pty.slave_path(), 115200}));
        if (!reopened)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(reopened);
}

TEST_F(ConnectionWorkerTest, ASecondD2xxConnectReplacesTheFirst) {
    ScopedFakeFtdi ftdi;
    auto first = ftdi.add({.serial_number = "FT1"});
    auto second = ftdi.add({.serial_number = "FT2"});
    EXPECT_TRUE(is_done(call(worker->connect_d2xx("FT1", 115200))));
    first->feed({1, 1});
    EXPECT_EQ(collect(2), (BoardBytes{1, 1}));

    EXPECT_TRUE(is_done(call(worker->connect_d2xx("FT2", 115200))));
    first->feed({1});
    second->feed({2, 2});
    // Three bytes were fed after the switch but only the second device's two may arrive. Asking
    // for three makes the call wait the full 300 ms for a stray one.
    EXPECT_EQ(collect(3, 300ms), (BoardBytes{2, 2}));
    EXPECT_TRUE(is_done(call(worker->send_command({0x42}))));
    EXPECT_EQ(second->state().written, (Bytes{0x42}));

    // The first device closes once its reader thread has stopped.
    for (int i = 0; i < 100 && first->state().open; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(first->state().open);
}

// A blocking reader ends on either stop signal, and with it its copy of the connection: the
// device closes.
TEST_F(ConnectionWorkerTest, BlockingReadersStopOnDisconnectAndOnAClosedChannel) {
    ScopedFakeFtdi ftdi;
    auto device = ftdi.add({.serial_number = "FT1"});
    auto closed = [&] {
        for (int i = 0; i < 200 && device->state().open; ++i)
            std::this_thread::sleep_for(5ms);
        return !device->state().open;
    };
    EXPECT_TRUE(is_done(call(worker->connect_d2xx("FT1", 115200))));
    EXPECT_TRUE(is_done(request(cw::Disconnect{})));
    EXPECT_TRUE(closed());

    // The reader alone holds the connection; its keep-alive sender stays, its channel goes.
    auto opened = call(daq::D2xxConnection::open("FT1", 115200));
    ASSERT_TRUE(opened.has_value());
    auto [tx, rx] = daq::util::make_channel<BoardChunk>();
    auto [alive_tx, alive_rx] = daq::util::make_channel<cw::KeepAlive>();
    auto reader = asio::co_spawn(
        io,
        cw::run_reader_impl(Connection(std::move(*opened)), {std::move(tx)}, std::move(alive_rx)),
        asio::use_future);
    rx.reset();
    EXPECT_TRUE(closed());
    EXPECT_EQ(reader.wait_for(1s), std::future_status::ready);
}

// The attempt takes at least 800 ms before it fails, and the UDP connection is given up although
// no new one replaces it.
TEST_F(UdpWorkerTest, AD3xxConnectDropsTheConnectionAndFails) {
    connect(board);
    auto start = std::chrono::steady_clock::now();
    auto failed = call(worker->connect_d3xx("X1"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Kind::ConnectionFailed);
    EXPECT_FALSE(current());
}

// Runs without the fixture, on one thread and with no work guard, so io.run() returns by itself
// once both coroutines have ended. The first runs the loop; the second stops it and then makes a
// request nobody is left to answer.
TEST(ConnectionWorker, StopEndsTheLoopAndLaterRequestsGetNoAnswer) {
    asio::io_context io;
    auto [tx, rx] = daq::util::make_channel<BoardChunk>();
    ConnectionWorker worker(std::move(tx), 100ms);
    bool loop_ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await worker.start();
            loop_ended = true;
        },
        asio::detached);
    std::optional<std::string> failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await worker.stop();
            try {
                cw::CommandInner command = cw::GetConnection{};
                co_await worker.request(std::move(command));
            } catch (const daq::workers::BrokenInvariant& e) {
                failure = e.what();
            }
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(loop_ended);
    // An empty optional never equals a string, so this also fails if the request did not throw.
    EXPECT_EQ(failure, "connection worker request failed; the channels were dropped");
}

}  // namespace
