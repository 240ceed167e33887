// receiver_reference: what a small program does with the board's stream, the reference for the
// server in the recording benchmark. The receive socket is set up as the server sets up its
// own (the same forced buffer size, kernel drop counts).
//
//   receiver_reference [--port 0] [--cpu 1] [--record FILE] [--buffer-bytes 1073741824]
//                      [--idle-seconds 1] [--wait-seconds 60]
//
// Without --record (reference a): receives with recvmmsg and stores nothing.
// With --record (reference b): one thread receives with recvmmsg straight into blocks of a
// bounded buffer (the datagram headers apart), another appends full blocks to FILE with large
// write() calls; datagrams that find the buffer full are dropped and counted.
//
// Prints "port N", ends once datagrams have come and then none for --idle-seconds (or none at
// all for --wait-seconds), lets the writer finish, and prints one JSON line: datagrams and
// stream bytes received, datagrams lost (gaps in the datagram counter of the header), dropped
// by the kernel and for want of buffer, the seconds from the first to the last datagram, the
// process's processor time, and for --record the bytes written and the buffer's peak.
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/recording/process_tools.hpp"
#include "daq/connection/udp_connection.hpp"

namespace recording {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kPayloadBytes = 1500 - kHeaderBytes;
constexpr std::size_t kBatch = 64;  // datagrams per recvmmsg
constexpr std::size_t kBlockBytes = std::size_t{4} << 20;

// Full blocks of stream bytes between the receiving and the writing thread, at most
// `max_blocks` of them in memory. Safe from both threads.
class BlockQueue {
  public:
    explicit BlockQueue(std::size_t max_blocks) : max_blocks_(max_blocks) {}

    // A block to fill: a free one, a new one while under the limit, or nothing when full.
    std::unique_ptr<std::uint8_t[]> take_free() {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            auto block = std::move(free_.back());
            free_.pop_back();
            peak_in_use_ = std::max(peak_in_use_, ++in_use_);
            return block;
        }
        if (allocated_ == max_blocks_)
            return nullptr;
        ++allocated_;
        peak_in_use_ = std::max(peak_in_use_, ++in_use_);
        return std::make_unique_for_overwrite<std::uint8_t[]>(kBlockBytes);
    }

    void push_full(std::unique_ptr<std::uint8_t[]> block, std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            full_.push_back({std::move(block), size});
        }
        ready_.notify_one();
    }

    // The next full block, or nothing once closed and drained.
    std::optional<std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t>> pop_full() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !full_.empty() || closed_; });
        if (full_.empty())
            return std::nullopt;
        auto item = std::move(full_.front());
        full_.pop_front();
        return item;
    }

    void give_back(std::unique_ptr<std::uint8_t[]> block) {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(block));
        --in_use_;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
    }

    std::size_t peak_bytes() {
        std::lock_guard lock(mutex_);
        return peak_in_use_ * kBlockBytes;
    }

  private:
    const std::size_t max_blocks_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t>> full_;
    std::vector<std::unique_ptr<std::uint8_t[]>> free_;
    std::size_t allocated_ = 0, in_use_ = 0, peak_in_use_ = 0;
    bool closed_ = false;
};

struct Counts {
    std::uint64_t datagrams = 0, bytes = 0, lost = 0, kernel_drops = 0, buffer_drops = 0;
    std::uint64_t written = 0;
    Clock::time_point first{}, last{};
};

// Tracks the datagram counter of the headers: every step forward by more than one is a loss.
class GapCounter {
  public:
    void see(const std::uint8_t* header, Counts& counts) {
        const std::uint32_t number = static_cast<std::uint32_t>(header[4] << 24 | header[5] << 16 |
                                                                header[6] << 8 | header[7]);
        if (seen_ && number != next_ && static_cast<std::int32_t>(number - next_) > 0)
            counts.lost += number - next_;
        seen_ = true;
        next_ = number + 1;
    }

  private:
    bool seen_ = false;
    std::uint32_t next_ = 0;
};

int open_socket(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = daq::kUdpReceiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    const auto address = ipv4_address("127.0.0.1", port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        fail("bind");
    return fd;
}

// The kernel's count of datagrams dropped on this socket so far, from a message's control data.
void note_kernel_drops(msghdr& header, std::uint32_t& dropped) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
            std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
}

class Receiver {
  public:
    Receiver(int fd, BlockQueue* queue) : fd_(fd), queue_(queue) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            msghdr& header = messages_[i].msg_hdr;
            header.msg_iov = vectors_[i];
            header.msg_iovlen = 2;
            header.msg_control = controls_[i];
            header.msg_controllen = sizeof controls_[i];
            vectors_[i][0] = {headers_[i], kHeaderBytes};
        }
    }

    // Receives until the stream has been quiet for `idle` (or silent from the start for `wait`).
    Counts run(std::chrono::duration<double> idle, std::chrono::duration<double> wait) {
        const auto start = Clock::now();
        while (true) {
            pollfd readable{fd_, POLLIN, 0};
            if (::poll(&readable, 1, 50) > 0) {
                receive_batch();
                continue;
            }
            const auto now = Clock::now();
            if (counts_.datagrams ? now - counts_.last > idle : now - start > wait)
                break;
        }
        if (block_)
            queue_->push_full(std::move(block_), fill_);
        counts_.kernel_drops = kernel_dropped_;
        return counts_;
    }

  private:
    // Points each message's payload at the current block (or at scratch space when the buffer
    // is full), then takes what the socket holds.
    void receive_batch() {
        const bool storing = queue_ && make_room();
        for (std::size_t i = 0; i < kBatch; ++i) {
            std::uint8_t* to = storing ? block_.get() + fill_ + i * kPayloadBytes : scratch_[i];
            vectors_[i][1] = {to, kPayloadBytes};
            messages_[i].msg_hdr.msg_controllen = sizeof controls_[i];
        }
        const int n = ::recvmmsg(fd_, messages_, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            return;
        const auto now = Clock::now();
        if (counts_.datagrams == 0)
            counts_.first = now;
        counts_.last = now;
        for (int i = 0; i < n; ++i)
            take(static_cast<std::size_t>(i), storing);
    }

    void take(std::size_t i, bool storing) {
        const std::size_t length = messages_[i].msg_len;
        note_kernel_drops(messages_[i].msg_hdr, kernel_dropped_);
        if (length < kHeaderBytes)
            return;
        gaps_.see(headers_[i], counts_);
        const std::size_t payload = length - kHeaderBytes;
        ++counts_.datagrams;
        counts_.bytes += payload;
        if (!queue_)
            return;
        if (!storing) {
            ++counts_.buffer_drops;
            return;
        }
        // Short datagrams leave a hole: close it so the block holds the stream as sent.
        std::uint8_t* at = static_cast<std::uint8_t*>(vectors_[i][1].iov_base);
        if (at != block_.get() + fill_)
            std::memmove(block_.get() + fill_, at, payload);
        fill_ += payload;
    }

    // A block with room for a whole batch; false when the buffer is full.
    bool make_room() {
        if (block_ && fill_ + kBatch * kPayloadBytes <= kBlockBytes)
            return true;
        if (block_)
            queue_->push_full(std::move(block_), fill_);
        block_ = queue_->take_free();
        fill_ = 0;
        return block_ != nullptr;
    }

    int fd_;
    BlockQueue* queue_;  // null: store nothing
    std::unique_ptr<std::uint8_t[]> block_;
    std::size_t fill_ = 0;
    Counts counts_;
    GapCounter gaps_;
    std::uint32_t kernel_dropped_ = 0;
    mmsghdr messages_[kBatch] = {};
    iovec vectors_[kBatch][2] = {};
    std::uint8_t headers_[kBatch][kHeaderBytes] = {};
    std::uint8_t scratch_[kBatch][kPayloadBytes] = {};
    alignas(cmsghdr) char controls_[kBatch][CMSG_SPACE(sizeof(std::uint32_t))] = {};
};

// Appends every full block to `fd` until the queue closes; returns the bytes written.
std::uint64_t write_blocks(BlockQueue& queue, int fd) {
    std::uint64_t written = 0;
    while (auto item = queue.pop_full()) {
        auto& [block, size] = *item;
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::write(fd, block.get() + done, size - done);
            if (n < 0 && errno != EINTR)
                fail("write");
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        written += size;
        queue.give_back(std::move(block));
    }
    return written;
}

}  // namespace
}  // namespace recording

int main(int argc, char** argv) {
    using namespace recording;
    pin_to_cpu(std::atoi(option(argc, argv, "--cpu", "1").c_str()));
    const int fd = open_socket(std::atoi(option(argc, argv, "--port", "0").c_str()));
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    std::printf("port %d\n", ntohs(bound.sin_port));
    std::fflush(stdout);

    const std::string path = option(argc, argv, "--record", "");
    const std::uint64_t buffer = std::stoull(option(argc, argv, "--buffer-bytes", "1073741824"));
    const std::chrono::duration<double> idle(std::stod(option(argc, argv, "--idle-seconds", "1")));
    const std::chrono::duration<double> wait(std::stod(option(argc, argv, "--wait-seconds", "60")));
    std::optional<BlockQueue> queue;
    std::thread writer;
    std::uint64_t written = 0;
    int file = -1;
    if (!path.empty()) {
        file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file < 0)
            fail("open");
        queue.emplace(std::max<std::uint64_t>(1, buffer / kBlockBytes));
        writer = std::thread([&] { written = write_blocks(*queue, file); });
    }
    Receiver receiver(fd, queue ? &*queue : nullptr);
    Counts counts = receiver.run(idle, wait);
    const auto received = Clock::now();
    if (queue) {
        queue->close();
        writer.join();
        ::close(file);
    }
    const double drain = std::chrono::duration<double>(Clock::now() - received).count();
    std::printf(
        "{\"datagrams\": %llu, \"bytes\": %llu, \"lost\": %llu, \"kernel_drops\": %llu, "
        "\"buffer_drops\": %llu, \"seconds\": %.6f, \"cpu_seconds\": %.6f, \"written\": %llu, "
        "\"buffer_peak\": %llu, \"drain_seconds\": %.3f}\n",
        static_cast<unsigned long long>(counts.datagrams),
        static_cast<unsigned long long>(counts.bytes), static_cast<unsigned long long>(counts.lost),
        static_cast<unsigned long long>(counts.kernel_drops),
        static_cast<unsigned long long>(counts.buffer_drops),
        std::chrono::duration<double>(counts.last - counts.first).count(), process_cpu_seconds(),
        static_cast<unsigned long long>(written),
        static_cast<unsigned long long>(queue ? queue->peak_bytes() : 0), drain);
    ::close(fd);
    return 0;
}
