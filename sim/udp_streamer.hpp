// The simulated board's data stream on UDP: events back to back as one byte stream, cut into
// datagrams of a 16-byte header and up to 1484 bytes, sent in sendmmsg batches (with UDP
// segmentation offload where the kernel has it), paced by an event rate or as fast as the socket
// takes them.
//
// Datagram header (big-endian): "VSIM", a 32-bit datagram counter, a 64-bit nanosecond time.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim/event_source.hpp"

namespace sim {

inline constexpr std::size_t kDatagramHeaderBytes = 16;
inline constexpr std::size_t kMaxDatagramBytes = 1500;
inline constexpr std::size_t kMaxPayloadBytes = kMaxDatagramBytes - kDatagramHeaderBytes;

struct Receiver {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// The receiver's address from an IP literal and a port, or a message.
std::expected<Receiver, std::string> receiver_address(const std::string& host, std::uint16_t port);

struct StreamCounts {
    std::uint64_t events = 0;
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;  // stream bytes, headers not counted
};

class UdpStreamer {
  public:
    // Sends on `fd`, a datagram socket that the caller owns and keeps open; `segmentation`
    // false sends one message per datagram even where the kernel offers segmentation offload.
    explicit UdpStreamer(int fd, bool segmentation = true) : fd_(fd), segmentation_(segmentation) {}

    // Streams events [first, first + count) of `source`; `rate` in events per second, 0 for as
    // fast as possible. Returns when they are sent, when stop() is called, or on a socket error
    // (the counts say how far it got). One run at a time.
    std::expected<StreamCounts, std::string> run(const EventSource& source, std::uint64_t first,
                                                 std::uint64_t count, double rate,
                                                 const Receiver& receiver);

    // Ends the current run, or the next one at its start when none is running: safe from any
    // thread.
    void stop() { stopping_ = true; }

    // Stream bytes outside events (answers): sent at once, or during a run at the next border
    // between two events, so that they never split an event.
    std::expected<void, std::string> send_stream(std::span<const std::uint8_t> bytes,
                                                 const Receiver& receiver);

    StreamCounts totals() const;

  private:
    class Batch;

    std::expected<void, std::string> flush(Batch& batch);
    std::vector<std::uint8_t> take_queued();

    int fd_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint32_t> datagram_counter_{0};
    std::atomic<bool> segmentation_;  // until the kernel refuses UDP segmentation offload
    std::atomic<std::uint64_t> events_{0}, datagrams_{0}, bytes_{0};
    std::mutex mutex_;  // guards running_ and queued_, and orders sends outside a run
    bool running_ = false;
    std::vector<std::uint8_t> queued_;
};

}  // namespace sim
