// How fast does the simulated board offer its stream on loopback?
//
// The streamer sends kelvicv3 events as fast as it can (full 1500-byte datagrams in sendmmsg
// batches, every event copied from the pool and stamped with its sequence number) to a socket
// that nobody reads, with UDP segmentation offload and without. The reference is a bare
// sendmmsg loop of 1500-byte datagrams, one message each, measured in the same run. Printed:
// datagrams/s of each, best of a few trials, and the ratios.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "sim/event_source.hpp"
#include "sim/udp_streamer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 64;
constexpr std::size_t kDatagrams = 400'000;  // per trial
constexpr int kTrials = 3;

const char* kMetadata =
    "params: {model: kelvicv3, channels: 4, windows: 64, samples: 64}\nregisters: {}\n";

int udp_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("socket");
        std::exit(1);
    }
    return fd;
}

// A bound socket that is never read: the kernel drops what does not fit its buffer.
sockaddr_in sink_address(int fd) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    return address;
}

double bare_sendmmsg(int fd, const sockaddr_in& target) {
    std::vector<std::uint8_t> buffer(kBatch * sim::kMaxDatagramBytes, 0x11);
    std::vector<iovec> vectors(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) {
        vectors[i] = {buffer.data() + i * sim::kMaxDatagramBytes, sim::kMaxDatagramBytes};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&target);
        messages[i].msg_hdr.msg_namelen = sizeof target;
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const auto start = Clock::now();
    std::size_t sent = 0;
    while (sent < kDatagrams) {
        int n = ::sendmmsg(fd, messages.data(), kBatch, 0);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
    }
    return double(sent) / std::chrono::duration<double>(Clock::now() - start).count();
}

double streamer(int fd, const sockaddr_in& target, const sim::EventSource& source,
                bool segmentation) {
    sim::UdpStreamer streamer(fd, segmentation);
    auto receiver = sim::receiver_address("127.0.0.1", ntohs(target.sin_port));
    const std::uint64_t events = kDatagrams * sim::kMaxPayloadBytes / source.event_size();
    const auto start = Clock::now();
    auto counts = streamer.run(source, 0, events, 0, *receiver);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!counts) {
        fmt::print("streamer failed: {}\n", counts.error());
        std::exit(1);
    }
    return double(counts->datagrams) / seconds;
}

}  // namespace

int main() {
    sim::SourceConfig config;
    config.metadata = kMetadata;
    config.event_stop_word = {0xFA, 0xCE, 0xFE, 0xED};
    config.answer_stop_word = {0xCA, 0xFE};
    auto source = sim::EventSource::create(config);
    if (!source) {
        fmt::print("no event source: {}\n", source.error());
        return 1;
    }
    const int sink = udp_socket();
    const sockaddr_in target = sink_address(sink);
    const int sender = udp_socket();

    double best_bare = 0, best_streamer = 0, best_plain = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        best_bare = std::max(best_bare, bare_sendmmsg(sender, target));
        best_streamer = std::max(best_streamer, streamer(sender, target, *source, true));
        best_plain = std::max(best_plain, streamer(sender, target, *source, false));
    }
    fmt::print("simulated board on loopback, 1500-byte datagrams, {} per trial, best of {}:\n",
               kDatagrams, kTrials);
    fmt::print("  streamer (kelvicv3, {} B events): {:>9.0f} datagrams/s ({:.0f} MB/s)\n",
               source->event_size(), best_streamer, best_streamer * 1500 / 1e6);
    fmt::print("  same, one message per datagram:   {:>9.0f} datagrams/s ({:.0f} MB/s)\n",
               best_plain, best_plain * 1500 / 1e6);
    fmt::print("  bare sendmmsg loop:               {:>9.0f} datagrams/s ({:.0f} MB/s)\n",
               best_bare, best_bare * 1500 / 1e6);
    fmt::print("  streamer / bare: {:.2f}; without segmentation offload: {:.2f}\n",
               best_streamer / best_bare, best_plain / best_bare);
    ::close(sender);
    ::close(sink);
    return 0;
}
