// receiver_reference: what a small program does with the board's stream, the reference for the
// server in the recording benchmark. The receive socket is set up as the server sets up its
// own (the same forced buffer size, kernel drop counts).
//
//   receiver_reference [--port 0] [--cpu 1] [--record FILE] [--direct] [--buffer-bytes 1073741824]
//                      [--idle-seconds 1] [--wait-seconds 60]
//
// --cpu takes one core or a list as taskset writes it ("2-5").
// Without --record (reference a): receives with recvmmsg and stores nothing.
// With --record (reference b): one thread receives with recvmmsg straight into blocks of a
// bounded buffer (the datagram headers apart), another appends full blocks to FILE with large
// writev() calls; datagrams that find the buffer full are dropped and counted. Every block but
// the last holds exactly kBlockBytes, so with --direct the file is opened with O_DIRECT and the
// blocks (aligned for it) go to the disk without passing through the page cache; the last
// block's unaligned tail is written buffered. A file system that refuses O_DIRECT gets buffered
// writes, and the JSON line says so.
//
// Prints "port N", ends once datagrams have come and then none for --idle-seconds (or none at
// all for --wait-seconds), lets the writer finish, and prints one JSON line: datagrams and
// stream bytes received, datagrams lost (gaps in the datagram counter of the header), dropped
// by the kernel and for want of buffer, the seconds from the first to the last datagram, the
// process's processor time, and for --record the bytes written, the buffer's peak and whether
// the writes were direct.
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
// A block's room past kBlockBytes: a batch received when the block was nearly full runs over,
// and that overflow opens the next block.
constexpr std::size_t kBlockSlack = kBatch * kPayloadBytes;
constexpr std::size_t kMaxBlocksPerWrite = 8;

using Block = AlignedBytes;

// Full blocks of stream bytes between the receiving and the writing thread, at most
// `max_blocks` of them in memory. Safe from both threads.
class BlockQueue {
  public:
    explicit BlockQueue(std::size_t max_blocks) : max_blocks_(max_blocks) {}

    // A block to fill: a free one, a new one while under the limit, or nothing when full.
    Block take_free() {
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
        return aligned_bytes(kBlockBytes + kBlockSlack);
    }

    void push_full(Block block, std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            full_.push_back({std::move(block), size});
        }
        ready_.notify_one();
    }

    // The next full blocks in order, at most `most`; none once closed and drained.
    std::vector<std::pair<Block, std::size_t>> pop_full(std::size_t most) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !full_.empty() || closed_; });
        std::vector<std::pair<Block, std::size_t>> items;
        while (!full_.empty() && items.size() < most) {
            items.push_back(std::move(full_.front()));
            full_.pop_front();
        }
        return items;
    }

    void give_back(Block block) {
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
    std::deque<std::pair<Block, std::size_t>> full_;
    std::vector<Block> free_;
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

    // A block with room for a whole batch; false when the buffer is full. A block filled to
    // kBlockBytes leaves for the writer with exactly that many bytes once the next one is had;
    // its overflow moves to the start of the next.
    bool make_room() {
        if (block_ && fill_ < kBlockBytes)
            return true;
        Block next = queue_->take_free();
        if (!next)
            return false;
        if (block_) {
            fill_ -= kBlockBytes;
            std::memcpy(next.get(), block_.get() + kBlockBytes, fill_);
            queue_->push_full(std::move(block_), kBlockBytes);
        }
        block_ = std::move(next);
        return true;
    }

    int fd_;
    BlockQueue* queue_;  // null: store nothing
    Block block_;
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

// Writes all of `vectors` to `fd`, however short the writes the kernel makes.
void write_all(int fd, std::vector<iovec>& vectors) {
    std::size_t first = 0;
    while (first < vectors.size()) {
        const ssize_t n =
            ::writev(fd, vectors.data() + first, static_cast<int>(vectors.size() - first));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("writev");
        }
        for (auto left = static_cast<std::size_t>(n); left > 0 && first < vectors.size();) {
            const std::size_t step = std::min(left, vectors[first].iov_len);
            vectors[first].iov_base = static_cast<std::uint8_t*>(vectors[first].iov_base) + step;
            vectors[first].iov_len -= step;
            left -= step;
            first += vectors[first].iov_len == 0;
        }
    }
}

// Drops O_DIRECT from `fd`, for a tail that is not a whole number of aligned blocks.
void stop_direct(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags & O_DIRECT)
        ::fcntl(fd, F_SETFL, flags & ~O_DIRECT);
}

// Appends the full blocks to `fd`, several in one writev, until the queue closes; returns the
// bytes written. Every block but the last is kBlockBytes, so on a direct `fd` only the last
// one's unaligned tail needs a buffered write.
std::uint64_t write_blocks(BlockQueue& queue, int fd) {
    std::uint64_t written = 0;
    std::vector<iovec> vectors;
    for (auto items = queue.pop_full(kMaxBlocksPerWrite); !items.empty();
         items = queue.pop_full(kMaxBlocksPerWrite)) {
        vectors.clear();
        std::size_t tail = 0;
        for (auto& [block, size] : items) {
            tail = size % kDirectAlignment;
            vectors.push_back({block.get(), size - tail});
            written += size;
        }
        write_all(fd, vectors);
        if (tail) {
            auto& [block, size] = items.back();
            stop_direct(fd);
            std::vector<iovec> rest{{block.get() + size - tail, tail}};
            write_all(fd, rest);
        }
        for (auto& item : items)
            queue.give_back(std::move(item.first));
    }
    return written;
}

// The recording file, direct if asked and the file system takes it.
int open_record(const std::string& path, bool direct, bool& is_direct) {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    is_direct = false;
    if (direct) {
        const int fd = ::open(path.c_str(), flags | O_DIRECT, 0644);
        if (fd >= 0) {
            is_direct = true;
            return fd;
        }
        if (errno != EINVAL)
            fail("open");
    }
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0)
        fail("open");
    return fd;
}

}  // namespace
}  // namespace recording

int main(int argc, char** argv) {
    using namespace recording;
    pin_to_cpus(option(argc, argv, "--cpu", "1"));
    const int fd = open_socket(std::atoi(option(argc, argv, "--port", "0").c_str()));
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    std::printf("port %d\n", ntohs(bound.sin_port));
    std::fflush(stdout);

    const std::string path = option(argc, argv, "--record", "");
    const bool direct = flag(argc, argv, "--direct");
    const std::uint64_t buffer = std::stoull(option(argc, argv, "--buffer-bytes", "1073741824"));
    const std::chrono::duration<double> idle(std::stod(option(argc, argv, "--idle-seconds", "1")));
    const std::chrono::duration<double> wait(std::stod(option(argc, argv, "--wait-seconds", "60")));
    std::optional<BlockQueue> queue;
    std::thread writer;
    std::uint64_t written = 0;
    int file = -1;
    bool is_direct = false;
    if (!path.empty()) {
        file = open_record(path, direct, is_direct);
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
        "\"buffer_peak\": %llu, \"drain_seconds\": %.3f, \"direct\": %s}\n",
        static_cast<unsigned long long>(counts.datagrams),
        static_cast<unsigned long long>(counts.bytes), static_cast<unsigned long long>(counts.lost),
        static_cast<unsigned long long>(counts.kernel_drops),
        static_cast<unsigned long long>(counts.buffer_drops),
        std::chrono::duration<double>(counts.last - counts.first).count(), process_cpu_seconds(),
        static_cast<unsigned long long>(written),
        static_cast<unsigned long long>(queue ? queue->peak_bytes() : 0), drain,
        is_direct ? "true" : "false");
    ::close(fd);
    return 0;
}
