// board_sender: a board on a UDP port for the recording benchmark, driven through stdin.
//
// It answers register reads (`AD rr ii ii` -> `AD rr vv vv ii ii CA FE`) and writes
// (`AE rr vv vv`) that arrive on its port at any time, and streams the events of
// event_pattern.hpp at an offered rate: events back to back, cut into 1500-byte datagrams (a
// 16-byte header "VSIM", a 32-bit datagram counter and a 64-bit nanosecond time, big-endian,
// then 1484 stream bytes), sent with UDP segmentation offload where the kernel has it, several
// segmented messages per sendmmsg, each event written once, straight into place. Answers go
// into the stream at the next border between events, as a board's would.
//
//   board_sender [--board 127.0.0.1:0] [--cpu 0]
// prints "board HOST:PORT", then takes one command per line on stdin:
//   target HOST PORT                  where the stream and the answers go; answers "ok"
//   stream EVENT_BYTES RATE SECONDS   RATE in stream bytes per second, 0 for as fast as it can;
//                                     answers one JSON line of what was sent
//   bare SECONDS                      the bare reference: prebuilt segmented messages as fast as
//                                     the socket takes them (the same sendmmsg, nothing else);
//                                     answers the same JSON line (events 0)
//   quit
#include <netinet/udp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/recording/event_pattern.hpp"
#include "bench/recording/process_tools.hpp"
#include "common/udp_segment.hpp"

namespace recording {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderBytes = 4 /*"VSIM"*/ + 4 /*counter*/ + 8 /*time*/;
constexpr std::size_t kDatagramBytes = 1500;
constexpr std::size_t kPayloadBytes = kDatagramBytes - kHeaderBytes;
// Datagrams per send: one segmented message of 64500 bytes, below the UDP limit.
constexpr std::size_t kBatchDatagrams = 43;
constexpr std::uint8_t kReadCommand = 0xAD;
constexpr std::uint8_t kWriteCommand = 0xAE;
// Segmented messages per system call at most; fewer at rates where that many would leave in
// bursts longer than kSendSpan of the stream.
constexpr std::size_t kMaxMessagesPerSend = 8;
constexpr double kSendSpanSeconds = 200e-6;
// Answers waiting for a border between events; a peer cannot make this grow without bound.
constexpr std::size_t kMaxQueuedAnswerBytes = 1 << 20;

void put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k)
        out[k] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - k)));
}

std::uint64_t wall_clock_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Up to kBatchDatagrams datagrams of stream bytes, every one full but the last, so that they
// leave as one segmented message: the headers apart, the stream bytes back to back, so that an
// event is written straight into place and the kernel gathers header and bytes of each datagram.
class Batch {
  public:
    static constexpr std::size_t kCapacity = kBatchDatagrams * kPayloadBytes;

    Batch() : stream_(kCapacity) {}

    // Copies as many of the bytes as fit; returns how many.
    std::size_t append(const std::uint8_t* bytes, std::size_t size) {
        const std::size_t n = std::min(size, room());
        std::memcpy(tail(), bytes, n);
        fill_ += n;
        return n;
    }
    // Where the next bytes go, and taking `n` written there.
    std::uint8_t* tail() { return stream_.data() + fill_; }
    void commit(std::size_t n) { fill_ += n; }
    std::size_t room() const { return kCapacity - fill_; }

    bool full() const { return fill_ == kCapacity; }
    bool empty() const { return fill_ == 0; }
    std::size_t count() const { return (fill_ + kPayloadBytes - 1) / kPayloadBytes; }
    std::size_t bytes() const { return fill_; }
    std::uint8_t* header(std::size_t i) { return headers_[i].data(); }
    std::size_t length(std::size_t i) const {
        return kHeaderBytes + std::min(kPayloadBytes, fill_ - i * kPayloadBytes);
    }
    std::size_t total_length() const { return count() * kHeaderBytes + fill_; }
    // The pieces of datagram i: its header, then its stream bytes.
    std::array<iovec, 2> pieces(std::size_t i) {
        return {iovec{headers_[i].data(), kHeaderBytes},
                iovec{stream_.data() + i * kPayloadBytes, length(i) - kHeaderBytes}};
    }
    void clear() { fill_ = 0; }

  private:
    std::array<std::array<std::uint8_t, kHeaderBytes>, kBatchDatagrams> headers_{};
    std::vector<std::uint8_t> stream_;
    std::size_t fill_ = 0;  // stream bytes
};

// Messages per send for a stream at `rate` bytes per second (0: as fast as it can).
std::size_t messages_per_send(double rate) {
    if (rate <= 0)
        return kMaxMessagesPerSend;
    const double messages = rate * kSendSpanSeconds / (kBatchDatagrams * kPayloadBytes);
    return std::clamp<std::size_t>(static_cast<std::size_t>(messages), 1, kMaxMessagesPerSend);
}

struct StreamCounts {
    std::uint64_t first = 0, events = 0, datagrams = 0, bytes = 0, answers = 0;
    double seconds = 0;
};

class Board {
  public:
    explicit Board(int fd) : fd_(fd) {}

    void set_target(const sockaddr_in& target) {
        target_ = target;
        has_target_ = true;
    }

    // Streams events of `pattern` at `rate` stream bytes per second (0: as fast as the socket
    // takes them) for `seconds`, then finishes the event in progress.
    StreamCounts stream(const EventPattern& pattern, double rate, double seconds);

    // The reference for what this core can send: prebuilt segmented messages, as many per
    // system call as the stream sends at most, as fast as the socket takes them for `seconds`;
    // no events made, no headers written, no commands answered.
    StreamCounts bare(double seconds);

    // Handles every command waiting on the socket; waits up to `timeout` for the first.
    void handle_commands(std::chrono::nanoseconds timeout);

  private:
    void handle(const std::uint8_t* command, std::size_t size, const sockaddr_in& source);
    void wait_until(Clock::time_point due);
    void send(std::span<Batch> batches);
    void send_segmented(std::span<Batch> batches);
    void send_one_by_one(Batch& batch);

    int fd_;
    sockaddr_in target_{};
    bool has_target_ = false;
    bool streaming_ = false;
    bool segmentation_ = true;  // until the kernel refuses it
    std::uint32_t datagram_counter_ = 0;
    std::uint64_t next_event_ = 0;
    std::uint64_t answers_sent_ = 0;
    std::array<std::uint16_t, 256> registers_{};
    std::vector<std::uint8_t> queued_answers_;
    std::array<Batch, 1> answer_batch_;
    // The messages of one segmented send.
    std::array<std::array<iovec, 2 * kBatchDatagrams>, kMaxMessagesPerSend> vectors_{};
    std::array<mmsghdr, kMaxMessagesPerSend> messages_{};
    std::array<common::UdpSegmentControl, kMaxMessagesPerSend> controls_{};
};

StreamCounts Board::stream(const EventPattern& pattern, double rate, double seconds) {
    StreamCounts counts{.first = next_event_};
    const std::uint64_t answers_before = answers_sent_;
    std::vector<Batch> group(messages_per_send(rate));
    std::vector<std::uint8_t> piece;  // the event or the answers being cut into datagrams
    std::size_t offset = 0;
    bool piece_is_event = false, ending = false;
    // Fills the batch with the stream: events written straight into place where they fit
    // whole; an event across datagrams, or answers, copied in piece by piece. Leaves it short
    // only at the end of the stream.
    auto fill = [&](Batch& batch) {
        while (!batch.full()) {
            if (offset == piece.size()) {  // at a border between events
                if (!queued_answers_.empty()) {
                    piece = std::exchange(queued_answers_, {});
                    piece_is_event = false;
                    offset = 0;
                } else if (ending) {
                    return;
                } else if (batch.room() >= pattern.size()) {
                    pattern.write(next_event_++, batch.tail());
                    batch.commit(pattern.size());
                    ++counts.events;
                    continue;
                } else {
                    piece.resize(pattern.size());
                    pattern.write(next_event_++, piece.data());
                    piece_is_event = true;
                    offset = 0;
                }
            }
            offset += batch.append(piece.data() + offset, piece.size() - offset);
            if (offset == piece.size() && piece_is_event) {
                ++counts.events;
                piece_is_event = false;
            }
        }
    };
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    streaming_ = true;
    while (true) {
        std::size_t used = 0, bytes = 0, datagrams = 0;
        while (used < group.size()) {
            fill(group[used]);
            if (group[used].empty())
                break;
            bytes += group[used].bytes();
            datagrams += group[used].count();
            if (!group[used++].full())
                break;
        }
        if (used == 0)
            break;
        if (rate > 0)
            wait_until(start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>((counts.bytes + bytes) / rate)));
        counts.datagrams += datagrams;
        counts.bytes += bytes;
        send(std::span<Batch>(group).first(used));
        handle_commands(std::chrono::nanoseconds(0));
        ending = ending || Clock::now() >= end;
    }
    streaming_ = false;
    counts.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    counts.answers = answers_sent_ - answers_before;
    return counts;
}

StreamCounts Board::bare(double seconds) {
    std::vector<Batch> group(kMaxMessagesPerSend);
    for (Batch& batch : group)
        batch.commit(Batch::kCapacity);
    StreamCounts counts;
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        send_segmented(group);
        counts.datagrams += group.size() * kBatchDatagrams;
        counts.bytes += group.size() * Batch::kCapacity;
    }
    counts.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return counts;
}

// Sleeps until `due`, answering commands that come meanwhile.
void Board::wait_until(Clock::time_point due) {
    for (auto now = Clock::now(); now < due; now = Clock::now())
        handle_commands(due - now);
}

void Board::handle_commands(std::chrono::nanoseconds timeout) {
    pollfd wait{fd_, POLLIN, 0};
    const timespec limit{static_cast<time_t>(timeout.count() / 1'000'000'000),
                         static_cast<long>(timeout.count() % 1'000'000'000)};
    if (::ppoll(&wait, 1, &limit, nullptr) <= 0)
        return;
    std::uint8_t command[2048];
    while (true) {
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const ssize_t n = ::recvfrom(fd_, command, sizeof command, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&source), &length);
        if (n < 0)
            return;
        handle(command, static_cast<std::size_t>(n), source);
    }
}

void Board::handle(const std::uint8_t* command, std::size_t size, const sockaddr_in& source) {
    if (!has_target_)
        set_target(source);
    if (size >= 4 && command[0] == kWriteCommand) {
        registers_[command[1]] = static_cast<std::uint16_t>(command[2] << 8 | command[3]);
        return;
    }
    if (size < 4 || command[0] != kReadCommand)
        return;
    const std::uint16_t value = registers_[command[1]];
    const std::uint8_t answer[] = {kReadCommand,
                                   command[1],  // register
                                   static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value),
                                   command[2],  // command id
                                   command[3],
                                   kAnswerStopWord[0],
                                   kAnswerStopWord[1]};
    ++answers_sent_;
    if (streaming_) {
        if (queued_answers_.size() + sizeof answer <= kMaxQueuedAnswerBytes)
            queued_answers_.insert(queued_answers_.end(), answer, answer + sizeof answer);
        return;
    }
    answer_batch_[0].clear();
    answer_batch_[0].append(answer, sizeof answer);
    send(answer_batch_);
}

void Board::send(std::span<Batch> batches) {
    const std::uint64_t now = wall_clock_ns();
    for (Batch& batch : batches)
        for (std::size_t i = 0; i < batch.count(); ++i) {
            std::uint8_t* header = batch.header(i);
            std::memcpy(header, "VSIM", 4);
            put_be(header + 4, datagram_counter_++, 4);  // counter
            put_be(header + 8, now, 8);                  // time
        }
    if (segmentation_)
        send_segmented(batches);
    else
        for (Batch& batch : batches)
            send_one_by_one(batch);
    for (Batch& batch : batches)
        batch.clear();
}

// Waits a moment for room in the socket's buffer after a send that found none; fails on any
// other error.
void wait_for_room(int fd, const char* what) {
    if (errno != EINTR && errno != EAGAIN && errno != ENOBUFS)
        fail(what);
    pollfd wait{fd, POLLOUT, 0};
    ::poll(&wait, 1, 10);
}

void Board::send_segmented(std::span<Batch> batches) {
    const std::size_t count = batches.size();
    for (std::size_t m = 0; m < count; ++m) {
        Batch& batch = batches[m];
        for (std::size_t i = 0; i < batch.count(); ++i) {
            const auto pieces = batch.pieces(i);
            vectors_[m][2 * i] = pieces[0];
            vectors_[m][2 * i + 1] = pieces[1];
        }
        msghdr& message = messages_[m].msg_hdr;
        message = {};
        message.msg_name = &target_;
        message.msg_namelen = sizeof target_;
        message.msg_iov = vectors_[m].data();
        message.msg_iovlen = 2 * batch.count();
        if (batch.count() < 2)
            continue;  // a single datagram needs no segmentation
        common::request_segmentation(message, controls_[m], kDatagramBytes);
    }
    std::size_t sent = 0;
    while (sent < count) {
        const int n =
            ::sendmmsg(fd_, messages_.data() + sent, static_cast<unsigned>(count - sent), 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT)) {
            segmentation_ = false;  // no offload here: one message per datagram from now on
            for (; sent < count; ++sent)
                send_one_by_one(batches[sent]);
            return;
        }
        wait_for_room(fd_, "sendmmsg");
    }
}

void Board::send_one_by_one(Batch& batch) {
    std::array<std::array<iovec, 2>, kBatchDatagrams> vectors{};
    std::array<mmsghdr, kBatchDatagrams> messages{};
    for (std::size_t i = 0; i < batch.count(); ++i) {
        vectors[i] = batch.pieces(i);
        msghdr& header = messages[i].msg_hdr;
        header.msg_name = &target_;
        header.msg_namelen = sizeof target_;
        header.msg_iov = vectors[i].data();
        header.msg_iovlen = vectors[i].size();
    }
    std::size_t sent = 0;
    while (sent < batch.count()) {
        const int n =
            ::sendmmsg(fd_, messages.data() + sent, static_cast<unsigned>(batch.count() - sent), 0);
        if (n >= 0)
            sent += static_cast<std::size_t>(n);
        else
            wait_for_room(fd_, "sendmmsg");
    }
}

int bind_board(const std::string& address) {
    const auto colon = address.rfind(':');
    const auto board =
        ipv4_address(address.substr(0, colon), std::atoi(address.c_str() + colon + 1));
    if (colon == std::string::npos || !board) {
        std::fprintf(stderr, "board_sender: not an IPv4 address and port: %s\n", address.c_str());
        std::exit(2);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*board), sizeof *board) != 0)
        fail("bind");
    return fd;
}

void print_counts(const StreamCounts& c) {
    std::printf(
        "{\"first\": %llu, \"events\": %llu, \"datagrams\": %llu, \"bytes\": %llu, "
        "\"answers\": %llu, \"seconds\": %.6f}\n",
        static_cast<unsigned long long>(c.first), static_cast<unsigned long long>(c.events),
        static_cast<unsigned long long>(c.datagrams), static_cast<unsigned long long>(c.bytes),
        static_cast<unsigned long long>(c.answers), c.seconds);
}

// One command line from stdin; false at its end.
bool run_command(Board& board, const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "quit")
        return false;
    if (verb == "target") {
        std::string host;
        int port = -1;
        words >> host >> port;
        if (auto target = ipv4_address(host, port)) {
            board.set_target(*target);
            std::printf("ok\n");
        } else {
            std::printf("error: not an IPv4 address and port: %s\n", line.c_str());
        }
    } else if (verb == "stream") {
        std::size_t size = 0;
        double rate = -1, seconds = -1;
        words >> size >> rate >> seconds;
        if (size < kMinEventBytes || rate < 0 || seconds < 0)
            std::printf("error: stream EVENT_BYTES (at least %zu) RATE SECONDS\n", kMinEventBytes);
        else
            print_counts(board.stream(EventPattern(size), rate, seconds));
    } else if (verb == "bare") {
        double seconds = -1;
        words >> seconds;
        if (seconds < 0)
            std::printf("error: bare SECONDS\n");
        else
            print_counts(board.bare(seconds));
    } else if (!verb.empty()) {
        std::printf("error: unknown command: %s\n", line.c_str());
    }
    std::fflush(stdout);
    return true;
}

// Answers commands while waiting for the next line on stdin.
void serve(Board& board, int fd) {
    std::string pending;
    while (true) {
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR)
            fail("poll");
        if (waits[1].revents & POLLIN)
            board.handle_commands(std::chrono::nanoseconds(0));
        if (!(waits[0].revents & (POLLIN | POLLHUP)))
            continue;
        char bytes[4096];
        const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (n <= 0)
            return;
        pending.append(bytes, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!run_command(board, line))
                return;
        }
    }
}

}  // namespace
}  // namespace recording

int main(int argc, char** argv) {
    using namespace recording;
    pin_to_cpu(std::atoi(option(argc, argv, "--cpu", "0").c_str()));
    ::prctl(PR_SET_TIMERSLACK, 1UL);  // paced sends wake on time, not 50 us late
    const int fd = bind_board(option(argc, argv, "--board", "127.0.0.1:0"));
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    char host[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
    std::printf("board %s:%d\n", host, ntohs(bound.sin_port));
    std::fflush(stdout);
    Board board(fd);
    serve(board, fd);
    ::close(fd);
    return 0;
}
