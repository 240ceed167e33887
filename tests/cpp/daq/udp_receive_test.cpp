// The UDP reader over real loopback sockets, the sender segmenting with UDP_SEGMENT: whether
// the reader takes coalesced runs (UDP_GRO) or one datagram per message (as on a kernel
// without GRO), on its task or on a thread of its own, it forwards the same bytes and counts
// the same.
#include "common/udp_segment.hpp"
#include "daq/connection/udp_connection.hpp"
#include "daq/util/buffer_pool.hpp"
#include "daq/util/channel.hpp"
#include "daq/util/task.hpp"
#include "daq/workers/connection_reader.hpp"
#include "daq/workers/fitted_bytes.hpp"
#include "daq/workers/gro_run.hpp"

#include <gtest/gtest.h>

#include <netinet/udp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pipeline_support.hpp"

namespace {

namespace asio = boost::asio;
namespace cw = daq::workers::connection;
using asio::ip::udp;
using daq::workers::BoardChunk;
using daq::workers::PipelineCounts;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::size_t kHeader = cw::kUdpHeaderBytes;

TEST(SplitRun, CutsAtTheSegmentSizeWithAShorterLast) {
    struct Case {
        std::size_t length, segment;
        std::vector<cw::RunDatagram> expected;
    };
    const std::vector<Case> cases = {
        {1500, 0, {{0, 1500}}},                                // not coalesced
        {0, 0, {{0, 0}}},                                      // an empty datagram stays one
        {3000, 1500, {{0, 1500}, {1500, 1500}}},               // whole datagrams
        {3100, 1500, {{0, 1500}, {1500, 1500}, {3000, 100}}},  // the last one shorter
        {3016, 1500, {{0, 1500}, {1500, 1500}, {3000, 16}}},   // ... down to a bare header
        {900, 1500, {{0, 900}}},                  // one datagram below the segment size
        {4000, 2000, {{0, 2000}, {2000, 2000}}},  // longer than the reader takes
    };
    for (const Case& c : cases) {
        std::vector<cw::RunDatagram> run;
        cw::split_run(c.length, c.segment, run);
        ASSERT_EQ(run.size(), c.expected.size()) << c.length << "/" << c.segment;
        for (std::size_t i = 0; i < run.size(); ++i) {
            EXPECT_EQ(run[i].offset, c.expected[i].offset) << c.length << "/" << c.segment;
            EXPECT_EQ(run[i].size, c.expected[i].size) << c.length << "/" << c.segment;
        }
    }
}

// Datagram n of the test board: a header, then its number and bytes that depend on it.
Bytes datagram(std::uint32_t n, std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i < kHeader ? 0xEE : n * 31 + i);
    if (size >= kHeader + sizeof n)
        std::memcpy(bytes.data() + kHeader, &n, sizeof n);
    return bytes;
}

// What the reader made of a stream: the bytes in order, a mark before every chunk that follows
// a loss, and the counters.
struct Forwarded {
    std::string marks;  // one letter per chunk: 'g' after a loss, 'c' otherwise
    Bytes bytes;
    // Chunks whose buffer holds much more memory than their bytes need.
    std::size_t roomy_chunks = 0;
    PipelineCounts counts;
};

// A board socket and a reader socket connected to each other on loopback.
class UdpReceiveTest : public ::testing::Test {
  protected:
    UdpReceiveTest() : board_(board_io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        int buffer = 8 << 20;
        ::setsockopt(board_.native_handle(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    }

    // Sends the datagrams as one segmented message (all of `segment` bytes but the last); the
    // kernel splits it for a socket without GRO.
    void send_run(const std::vector<Bytes>& datagrams, std::size_t segment) {
        Bytes run;
        for (const Bytes& d : datagrams)
            run.insert(run.end(), d.begin(), d.end());
        iovec vector{run.data(), run.size()};
        common::UdpSegmentControl control{};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        if (datagrams.size() > 1)
            common::request_segmentation(message, control, static_cast<std::uint16_t>(segment));
        ASSERT_EQ(::sendmsg(board_.native_handle(), &message, 0), static_cast<ssize_t>(run.size()))
            << std::strerror(errno);
    }

    // Starts a reader on a fresh socket connected to the board.
    void start(cw::UdpReceiveOptions options) {
        auto socket = daq::bind_udp_socket(runtime_.executor(),
                                           udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        ASSERT_TRUE(socket);
        (*socket)->connect(board_.local_endpoint());
        socket_ = *socket;
        board_.connect(socket_->local_endpoint());
        auto [tx, rx] = daq::util::make_channel<BoardChunk>();
        auto [keep_alive_tx, keep_alive_rx] = daq::util::make_channel<cw::KeepAlive>();
        rx_ = std::move(rx);
        keep_alive_ = std::move(keep_alive_tx);
        reader_ = daq::util::spawn_task(
            runtime_.executor(),
            cw::run_reader_impl(daq::Connection(daq::UdpConnection(socket_)),
                                {tx, 1, stats_, options}, std::move(keep_alive_rx)),
            "run_reader_impl");
    }

    // Waits until `datagrams` were received or dropped, stops the reader and gives what it
    // forwarded.
    Forwarded finish(std::uint64_t datagrams) {
        for (int i = 0;
             i < 500 &&
             stats_->datagrams_received + stats_->datagrams_dropped_by_kernel < datagrams;
             ++i)
            std::this_thread::sleep_for(10ms);
        keep_alive_ = {};
        reader_.abort();
        Forwarded forwarded;
        for (;;) {
            auto chunk = rx_.receive_blocking(2s);
            if (!chunk || chunk->stream_end)
                break;
            if (chunk->bytes.empty() && chunk->gap_before) {
                forwarded.marks += 'g';
                continue;
            }
            forwarded.marks += chunk->gap_before ? 'g' : 'c';
            forwarded.roomy_chunks +=
                !daq::workers::holds_little_beyond(chunk->bytes.capacity(), chunk->bytes.size());
            forwarded.bytes.insert(forwarded.bytes.end(), chunk->bytes.begin(), chunk->bytes.end());
            stats_->release(chunk->bytes.size());
        }
        EXPECT_TRUE(reader_.wait_for(2s));
        forwarded.counts = stats_->snapshot();
        return forwarded;
    }

    pipeline_support::Runtime runtime_;
    asio::io_context board_io_;
    udp::socket board_;
    std::shared_ptr<daq::UdpSocket> socket_;
    daq::workers::SharedPipelineStats stats_ = daq::workers::make_pipeline_stats();
    daq::util::Receiver<BoardChunk> rx_;
    daq::util::Sender<cw::KeepAlive> keep_alive_;
    daq::util::TaskHandle reader_;
};

// The data the reader should forward of a datagram: what follows its header, cut at a slot.
Bytes data_of(const Bytes& d) {
    const std::size_t end = std::min(d.size(), cw::kUdpReadBufferBytes);
    return Bytes(d.begin() + static_cast<std::ptrdiff_t>(std::min(d.size(), kHeader)),
                 d.begin() + static_cast<std::ptrdiff_t>(end));
}

struct Stream {
    const char* name;
    // Runs of datagram sizes, each sent as one segmented message.
    std::vector<std::vector<std::size_t>> runs;
};

struct Layout {
    bool coalesce;
    bool own_thread;
};

class SameForwarded : public UdpReceiveTest,
                      public ::testing::WithParamInterface<std::tuple<Stream, Layout>> {};

TEST_P(SameForwarded, WhateverTheLayoutEveryByteAndCounterIsAsSent) {
    const auto& [stream, layout] = GetParam();
    // Large buffers in the pool and much in flight, as in a full pipeline: a short chunk must
    // not hold a large buffer.
    for (int i = 0; i < 8; ++i)
        daq::util::BufferPool::board_bytes().give(Bytes(200 << 10));
    stats_->bytes_in_flight = daq::workers::kFitFromBytes;
    start({layout.coalesce, layout.own_thread});
    Bytes expected;
    std::uint64_t datagrams = 0, truncated = 0;
    std::uint32_t n = 0;
    for (const auto& sizes : stream.runs) {
        std::vector<Bytes> run;
        for (std::size_t size : sizes) {
            run.push_back(datagram(n++, size));
            const Bytes data = data_of(run.back());
            expected.insert(expected.end(), data.begin(), data.end());
            truncated += size > cw::kUdpReadBufferBytes;
        }
        datagrams += run.size();
        send_run(run, sizes.front());
    }
    const Forwarded forwarded = finish(datagrams);
    EXPECT_EQ(forwarded.bytes, expected);
    EXPECT_EQ(forwarded.counts.datagrams_received, datagrams);
    EXPECT_EQ(forwarded.counts.bytes_received, expected.size());
    EXPECT_EQ(forwarded.counts.datagrams_truncated, truncated);
    EXPECT_EQ(forwarded.counts.datagrams_dropped_by_kernel, 0u);
    // A cut datagram lost its tail: the bytes after it start a chunk after a loss.
    EXPECT_EQ(truncated == 0, forwarded.marks.find('g') == std::string::npos) << forwarded.marks;
    // The bound on bytes in flight holds for the memory too.
    EXPECT_EQ(forwarded.roomy_chunks, 0u) << forwarded.marks;
}

const std::vector<Stream> kStreams = {
    {"many_full", {std::vector<std::size_t>(43, 1500), std::vector<std::size_t>(43, 1500)}},
    {"last_shorter", {{1200, 1200, 1200, 1200, 300}, {1000, 1000, 17}}},
    {"any_board_size", {std::vector<std::size_t>(60, 1016), {700}, {1500, 1500}}},
    {"longer_than_a_slot", {{2000, 2000, 2000, 900}, {1400, 1400}}},
};

INSTANTIATE_TEST_SUITE_P(
    Loopback, SameForwarded,
    ::testing::Combine(::testing::ValuesIn(kStreams),
                       ::testing::Values(Layout{true, false}, Layout{false, false},
                                         Layout{true, true}, Layout{false, true})),
    [](const auto& info) {
        const Layout& layout = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) +
               (layout.coalesce ? "_coalesced" : "_plain") +
               (layout.own_thread ? "_own_thread" : "_task");
    });

// The kernel drops datagrams while the reader is held: what arrives is whole datagrams in
// order, every missing stretch sits right behind a loss mark, and without GRO received plus
// dropped is what was sent.
class KernelDropsTest : public UdpReceiveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KernelDropsTest, AGapInTheMiddleIsCountedWhereItIs) {
    constexpr std::size_t kSize = 1200;
    start({GetParam(), false});
    int small = 64 << 10;
    ::setsockopt(socket_->native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::uint32_t n = 0;
    auto send = [&](std::size_t count) {
        std::vector<Bytes> run;
        for (std::size_t i = 0; i < count; ++i)
            run.push_back(datagram(n++, kSize));
        send_run(run, kSize);
    };
    send(20);
    std::this_thread::sleep_for(100ms);  // taken whole: the first stretch is intact
    {
        auto release = runtime_.hold_threads();
        for (int i = 0; i < 40; ++i)
            send(40);  // far more than the small buffer holds
        release.set_value();
    }
    send(20);
    const Forwarded forwarded = finish(n);

    ASSERT_EQ(forwarded.bytes.size() % (kSize - kHeader), 0u);
    std::uint32_t expected = 0;
    std::uint64_t stretches = 0;
    for (std::size_t at = 0; at < forwarded.bytes.size(); at += kSize - kHeader) {
        std::uint32_t number = 0;
        std::memcpy(&number, forwarded.bytes.data() + at, sizeof number);
        ASSERT_EQ(
            data_of(datagram(number, kSize)),
            Bytes(forwarded.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  forwarded.bytes.begin() + static_cast<std::ptrdiff_t>(at + kSize - kHeader)));
        ASSERT_GE(number, expected);
        stretches += number != expected;
        expected = number + 1;
    }
    stretches += expected != n;
    const PipelineCounts& counts = forwarded.counts;
    EXPECT_GT(counts.datagrams_dropped_by_kernel, 0u);
    if (GetParam()) {
        // The kernel drops a coalesced run whole and reports it as one drop.
        EXPECT_LT(counts.datagrams_received, n);
        EXPECT_LE(counts.datagrams_received + counts.datagrams_dropped_by_kernel, n);
    } else {
        EXPECT_EQ(counts.datagrams_received + counts.datagrams_dropped_by_kernel, n);
    }
    EXPECT_EQ(counts.bytes_received, forwarded.bytes.size());
    EXPECT_GE(std::count(forwarded.marks.begin(), forwarded.marks.end(), 'g'),
              static_cast<std::ptrdiff_t>(stretches))
        << forwarded.marks;
    EXPECT_EQ(forwarded.marks.front(), 'c');
}

INSTANTIATE_TEST_SUITE_P(Loopback, KernelDropsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "coalesced" : "plain"; });

}  // namespace
