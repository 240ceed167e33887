#include "sim/udp_streamer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A datagram socket on an ephemeral loopback port, closed on destruction.
struct LoopbackSocket {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::uint16_t port = 0;

    LoopbackSocket() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        // Room for a whole test stream, so that a receiving thread starved by a loaded machine
        // loses nothing (the forced size needs privileges; the plain one is capped by rmem_max).
        const int bytes = 16 << 20;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    ~LoopbackSocket() { ::close(fd); }
};

// Every datagram that arrives until `quiet_ms` pass without one.
std::vector<Bytes> receive_all(int fd, int quiet_ms) {
    std::vector<Bytes> datagrams;
    Bytes buffer(65536);
    pollfd wait{fd, POLLIN, 0};
    while (::poll(&wait, 1, quiet_ms) == 1) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0)
            break;
        datagrams.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    return datagrams;
}

std::uint32_t counter_of(const Bytes& datagram) {
    return (std::uint32_t{datagram[4]} << 24) | (datagram[5] << 16) | (datagram[6] << 8) |
           datagram[7];
}

sim::EventSource kelvicv3_source() {
    sim::SourceConfig config;
    config.metadata =
        "params: {model: kelvicv3, channels: 4, windows: 64, samples: 64}\nregisters: {}\n";
    config.event_stop_word = {0xFA, 0xCE, 0xFE, 0xED};
    config.answer_stop_word = {0xCA, 0xFE};
    config.pool_size = 16;
    return *sim::EventSource::create(config);
}

// A paced run with answers sent from another thread: the receiver gets full datagrams behind
// numbered headers, and a stream in which every answer sits between two whole events.
TEST(UdpStreamer, AnswersGoBetweenWholeEventsOfTheStream) {
    const sim::EventSource source = kelvicv3_source();
    LoopbackSocket receiver, board;
    sim::UdpStreamer streamer(board.fd);
    const auto address = *sim::receiver_address("127.0.0.1", receiver.port);
    const Bytes answer = {0xAD, 0x05, 0x12, 0x34, 0x00, 0x07, 0xCA, 0xFE};

    std::vector<Bytes> datagrams;
    std::thread reader([&] { datagrams = receive_all(receiver.fd, 2000); });
    const std::uint64_t count = 400;
    std::thread answering([&] {
        for (int k = 0; k < 10; ++k) {
            ASSERT_TRUE(streamer.send_stream(answer, address));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto counts = streamer.run(source, 1000, count, 8000.0, address);  // 50 ms of events
    answering.join();
    reader.join();
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->events, count);

    Bytes stream;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        ASSERT_GE(datagrams[i].size(), sim::kDatagramHeaderBytes + 1);
        ASSERT_LE(datagrams[i].size(), sim::kMaxDatagramBytes);
        EXPECT_EQ(std::memcmp(datagrams[i].data(), "VSIM", 4), 0);
        EXPECT_EQ(counter_of(datagrams[i]), i);
        stream.insert(stream.end(), datagrams[i].begin() + sim::kDatagramHeaderBytes,
                      datagrams[i].end());
    }
    // Walk the stream: answers, then an event, in order.
    std::size_t at = 0, answers = 0;
    for (std::uint64_t n = 1000; n < 1000 + count; ++n) {
        while (at + answer.size() <= stream.size() &&
               std::equal(answer.begin(), answer.end(), stream.begin() + at)) {
            at += answer.size();
            ++answers;
        }
        const Bytes event = source.event(n);
        ASSERT_LE(at + event.size(), stream.size()) << n;
        ASSERT_TRUE(std::equal(event.begin(), event.end(), stream.begin() + at)) << n;
        at += event.size();
    }
    while (at < stream.size() && std::equal(answer.begin(), answer.end(), stream.begin() + at)) {
        at += answer.size();
        ++answers;
    }
    EXPECT_EQ(at, stream.size());
    EXPECT_EQ(answers, 10u);
}

// As fast as possible, the stream fills whole datagrams: every one but the last of a batch is
// 1500 bytes long.
TEST(UdpStreamer, UnpacedRunsFillWholeDatagrams) {
    const sim::EventSource source = kelvicv3_source();
    LoopbackSocket receiver, board;
    int size = 4 << 20;
    ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sim::UdpStreamer streamer(board.fd);
    std::vector<Bytes> datagrams;
    std::thread reader([&] { datagrams = receive_all(receiver.fd, 2000); });
    const auto address = *sim::receiver_address("127.0.0.1", receiver.port);
    auto counts = streamer.run(source, 0, 50, 0, address);  // 104 800 bytes: 71 datagrams
    reader.join();
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->datagrams, 71u);
    ASSERT_EQ(datagrams.size(), 71u);
    for (std::size_t i = 0; i + 1 < datagrams.size(); ++i)
        EXPECT_EQ(datagrams[i].size(), sim::kMaxDatagramBytes) << i;
    EXPECT_EQ(counts->bytes, 50 * source.event_size());
}

TEST(UdpStreamer, StopEndsARunEarly) {
    const sim::EventSource source = kelvicv3_source();
    LoopbackSocket receiver, board;
    sim::UdpStreamer streamer(board.fd);
    const auto address = *sim::receiver_address("127.0.0.1", receiver.port);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        streamer.stop();
    });
    auto counts = streamer.run(source, 0, 1'000'000, 100.0, address);  // would take hours
    stopper.join();
    ASSERT_TRUE(counts);
    EXPECT_LT(counts->events, 1'000'000u);
}

TEST(UdpStreamer, ReceiverAddressesAreIpLiterals) {
    EXPECT_TRUE(sim::receiver_address("::1", 4660));
    EXPECT_TRUE(sim::receiver_address("127.0.0.1", 4660));
    EXPECT_FALSE(sim::receiver_address("localhost", 4660));
}

}  // namespace
