/*
 * Cuts a stream of events and answers into numbered, timestamped datagrams and sends them in
 * batches. A run copies one piece at a time, an event with any waiting answers in front, into a
 * Batch, and flush seals and sends that batch when it is full or the stream goes idle. While
 * running_ is set, send_stream queues its bytes under the mutex for the run to collect at a border
 * between events; otherwise it sends them itself with the mutex held. The datagram counter and the
 * totals carry on across runs.
 */
#include "sim/udp_streamer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

// Answers waiting for a border between events; a peer cannot make this grow without bound.
constexpr std::size_t kMaxQueuedBytes = std::size_t{1} << 20;
// A paced run wakes at least this often to notice stop().
constexpr auto kLongestSleep = std::chrono::milliseconds(20);

// Shifting puts the most significant byte first whatever the host's byte order: 0x01020304 is
// stored as 01 02 03 04.
void put_u32(std::uint8_t* out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k)
        out[k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}

void put_u64(std::uint8_t* out, std::uint64_t v) {
    for (int k = 0; k < 8; ++k)
        out[k] = static_cast<std::uint8_t>(v >> (56 - 8 * k));
}

// Datagram times come from the system clock, whereas pacing uses the steady clock, which
// adjustments of the system time do not move.
std::uint64_t wall_clock_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

// Up to kDatagrams datagrams filled with stream bytes in order and laid out back to back, every
// one full but the last. They leave either as one message per datagram, or with UDP
// segmentation offload as a few messages of up to kSegmentsPerMessage datagrams each, which
// the kernel cuts into the same datagrams at a fraction of the cost per datagram.
class UdpStreamer::Batch {
  public:
    // A full batch carries 128 * 1484 = 189952 stream bytes.
    static constexpr std::size_t kDatagrams = 128;
    static constexpr std::size_t kSegmentsPerMessage = 43;  // 64500 bytes, below the UDP limit

    // The arrays get their final size here, because the message headers hold pointers into them
    // that must stay valid until the batch is sent.
    explicit Batch(const Receiver& receiver)
        : receiver_(receiver),
          buffer_(kDatagrams * kMaxDatagramBytes),
          vectors_(kDatagrams),
          messages_(kDatagrams),
          controls_(kDatagrams) {}

    // Copies as many of the bytes as fit; returns how many.
    std::size_t append(const std::uint8_t* bytes, std::size_t size) {
        std::size_t taken = 0;
        while (taken < size) {
            // A datagram is started only when there are bytes to put in it, so none is empty.
            // Appending 3000 bytes to an empty batch starts three datagrams, with 1484, 1484 and
            // 32 payload bytes.
            if (count_ == 0 || fill_ == kMaxPayloadBytes) {
                if (count_ == kDatagrams)
                    break;
                ++count_;
                fill_ = 0;
            }
            const std::size_t n = std::min(size - taken, kMaxPayloadBytes - fill_);
            std::memcpy(payload(count_ - 1) + fill_, bytes + taken, n);
            fill_ += n;
            taken += n;
            bytes_ += n;
        }
        return taken;
    }

    bool full() const { return count_ == kDatagrams && fill_ == kMaxPayloadBytes; }
    bool empty() const { return count_ == 0; }
    std::size_t count() const { return count_; }
    std::size_t bytes() const { return bytes_; }

    // Writes the datagram headers, numbering them from `counter`, and lays out the messages;
    // returns how many there are.
    std::size_t seal(std::atomic<std::uint32_t>& counter, bool segmented) {
        // One clock reading serves the whole batch; its datagrams differ in their counter, not in
        // their time.
        const std::uint64_t now = wall_clock_ns();
        for (std::size_t i = 0; i < count_; ++i) {
            std::uint8_t* header = buffer_.data() + i * kMaxDatagramBytes;
            std::memcpy(header, "VSIM", 4);
            put_u32(header + 4, counter.fetch_add(1, std::memory_order_relaxed));
            put_u64(header + 8, now);
        }
        // With offload, 128 datagrams become three messages of 43, 43 and 42 datagrams.
        const std::size_t per_message = segmented ? kSegmentsPerMessage : 1;
        std::size_t messages = 0;
        for (std::size_t first = 0; first < count_; first += per_message, ++messages) {
            // Datagram slots are 1500 bytes apart and all but the last are full, so a message is
            // one contiguous range. For 42 datagrams whose last holds 100 payload bytes, the
            // length is 41 * 1500 + 116 = 61616.
            const std::size_t datagrams = std::min(per_message, count_ - first);
            const std::size_t length =
                (datagrams - 1) * kMaxDatagramBytes + datagram_length(first + datagrams - 1);
            vectors_[messages] = {buffer_.data() + first * kMaxDatagramBytes, length};
            msghdr& header = messages_[messages].msg_hdr;
            // Clearing the header also drops the control data of an earlier seal, which matters
            // when the same batch is sealed again without segmentation.
            header = {};
            header.msg_name = const_cast<sockaddr_storage*>(&receiver_.address);
            header.msg_namelen = receiver_.length;
            header.msg_iov = &vectors_[messages];
            header.msg_iovlen = 1;
            // The control message tells the kernel where to cut: after each 1500 bytes, with the
            // remainder as the last datagram. A message of one datagram needs no cutting.
            if (segmented && datagrams > 1) {
                Control& control = controls_[messages];
                header.msg_control = control.bytes;
                header.msg_controllen = sizeof control.bytes;
                cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
                cmsg->cmsg_level = SOL_UDP;
                cmsg->cmsg_type = UDP_SEGMENT;
                cmsg->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const std::uint16_t segment = kMaxDatagramBytes;
                std::memcpy(CMSG_DATA(cmsg), &segment, sizeof segment);
            }
        }
        return messages;
    }

    mmsghdr* messages() { return messages_.data(); }
    void clear() { count_ = fill_ = bytes_ = 0; }

  private:
    // The alignment lets the bytes be accessed as a cmsghdr.
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    };

    std::uint8_t* payload(std::size_t i) {
        return buffer_.data() + i * kMaxDatagramBytes + kDatagramHeaderBytes;
    }
    std::size_t datagram_length(std::size_t i) const {
        return kDatagramHeaderBytes + (i + 1 == count_ ? fill_ : kMaxPayloadBytes);
    }

    // Held by reference, and the message headers point into it, so the receiver must outlive the
    // batch.
    const Receiver& receiver_;
    std::vector<std::uint8_t> buffer_;
    std::vector<iovec> vectors_;
    std::vector<mmsghdr> messages_;
    std::vector<Control> controls_;
    std::size_t count_ = 0;  // datagrams started
    std::size_t fill_ = 0;   // payload bytes of the last one
    std::size_t bytes_ = 0;  // payload bytes in all
};

// Tries the text as IPv4, then as IPv6. Host names are not looked up, so they end in the error;
// the stored length tells the socket calls which address form is present.
std::expected<Receiver, std::string> receiver_address(const std::string& host, std::uint16_t port) {
    Receiver receiver;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&receiver.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&receiver.address);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        receiver.length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        receiver.length = sizeof(sockaddr_in6);
    } else {
        return std::unexpected("not an IP address: " + host);
    }
    return receiver;
}

// Returns once the whole batch has been handed to the socket, or on an error that retrying does
// not cover. The totals grow and the batch is emptied only after the last message is accepted.
std::expected<void, std::string> UdpStreamer::flush(Batch& batch) {
    if (batch.empty())
        return {};
    bool segmented = segmentation_.load(std::memory_order_relaxed);
    std::size_t messages = batch.seal(datagram_counter_, segmented);
    std::size_t sent = 0;
    while (sent < messages) {
        const int n =
            ::sendmmsg(fd_, batch.messages() + sent, static_cast<unsigned>(messages - sent), 0);
        // sendmmsg may accept just some of the messages; the next call resumes at the first one
        // not yet sent.
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            // A full send buffer: wait for room rather than drop stream bytes.
            pollfd wait{fd_, POLLOUT, 0};
            ::poll(&wait, 1, 100);
            continue;
        }
        // Falling back is limited to a batch of which nothing has left, because sealing again lays
        // out all its datagrams from the start. Clearing segmentation_ spares later batches the
        // failed attempt.
        if (segmented && sent == 0 && (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT)) {
            // No segmentation offload on this socket or kernel: one message per datagram.
            segmentation_ = segmented = false;
            // Gives the numbers back so that the resealed datagrams reuse them: a batch numbered
            // from 1000 starts at 1000 again, and the receiver sees no gap.
            datagram_counter_ -= static_cast<std::uint32_t>(batch.count());
            messages = batch.seal(datagram_counter_, false);
            continue;
        }
        return std::unexpected(std::string("sending datagrams failed: ") + std::strerror(errno));
    }
    datagrams_ += batch.count();
    bytes_ += batch.bytes();
    batch.clear();
    return {};
}

// Empties the queue in the same locked step, so answers are neither taken twice nor lost when
// another thread is adding more.
std::vector<std::uint8_t> UdpStreamer::take_queued() {
    std::lock_guard lock(mutex_);
    return std::exchange(queued_, {});
}

std::expected<StreamCounts, std::string> UdpStreamer::run(const EventSource& source,
                                                          std::uint64_t first, std::uint64_t count,
                                                          double rate, const Receiver& receiver) {
    {
        // Testing and setting the flag under one lock admits a single run. It also waits for a
        // send_stream call in progress, and later calls queue their bytes.
        std::lock_guard lock(mutex_);
        if (running_)
            return std::unexpected(std::string("a run is already streaming"));
        running_ = true;
    }
    // The totals span the streamer's lifetime, so the run's own counts are the difference from
    // this snapshot. They include the datagrams and bytes of answers sent during the run.
    const StreamCounts before = totals();
    Batch batch(receiver);
    std::vector<std::uint8_t> piece;  // the event or answers being put into datagrams
    std::size_t offset = 0;
    bool piece_is_event = false;
    std::uint64_t next = first;
    const std::uint64_t end = first + count;
    const auto start = Clock::now();
    // Times are measured from the start, not from the previous event, so late wake-ups do not add
    // up. At 200 events per second with first 10, event 14 is due after 20 ms; a run that is
    // behind sends the overdue events without sleeping.
    auto due_time = [&](std::uint64_t n) {
        return start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(double(n - first) / rate));
    };
    std::expected<void, std::string> result;
    while (!stopping_ && result) {
        if (offset == piece.size()) {  // at a border between events
            const bool due = next < end && (rate <= 0 || Clock::now() >= due_time(next));
            if (due) {
                // Waiting answers go in front of the event in the same piece, which keeps them at
                // the border and the event's bytes unbroken.
                std::vector<std::uint8_t> answers = take_queued();
                piece.resize(answers.size() + source.event_size());
                std::copy(answers.begin(), answers.end(), piece.begin());
                source.write_event(next++, piece.data() + answers.size());
                piece_is_event = true;
            } else if (std::vector<std::uint8_t> answers = take_queued(); !answers.empty()) {
                piece = std::move(answers);
                piece_is_event = false;
            } else {
                // Nothing is ready, so a partly filled batch goes out now instead of waiting for
                // later events to fill it.
                result = flush(batch);
                if (next >= end)
                    break;
                // Reached only with events left and a positive rate, so due_time does not divide
                // by zero. Each wake-up also picks up answers queued meanwhile.
                std::this_thread::sleep_until(
                    std::min(due_time(next), Clock::now() + kLongestSleep));
                continue;
            }
            offset = 0;
        }
        // A piece larger than the room left is taken in part; the batch is then full, is flushed
        // below, and the next pass continues at offset.
        offset += batch.append(piece.data() + offset, piece.size() - offset);
        if (offset == piece.size() && piece_is_event)
            events_.fetch_add(1, std::memory_order_relaxed);
        if (batch.full())
            result = flush(batch);
    }
    // Must come before running_ is cleared: until then other threads queue their answers, so none
    // can slip into the stream ahead of these bytes.
    if (result)
        result = flush(batch);
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    // Uses up the stop request, including one made before the run began, so that it ends one run
    // and not the next.
    stopping_ = false;
    // Answers that came after the last border go out now.
    if (std::vector<std::uint8_t> answers = take_queued(); !answers.empty() && result)
        result = send_stream(answers, receiver);
    if (!result)
        return std::unexpected(result.error());
    const StreamCounts after = totals();
    return StreamCounts{after.events - before.events, after.datagrams - before.datagrams,
                        after.bytes - before.bytes};
}

std::expected<void, std::string> UdpStreamer::send_stream(std::span<const std::uint8_t> bytes,
                                                          const Receiver& receiver) {
    std::lock_guard lock(mutex_);
    if (running_) {
        // Answers that would take the queue past 1 MiB are refused whole. Accepted ones go to the
        // receiver of the run, not to the one passed here.
        if (queued_.size() + bytes.size() > kMaxQueuedBytes)
            return std::unexpected(std::string("too many answers waiting for the stream"));
        queued_.insert(queued_.end(), bytes.begin(), bytes.end());
        return {};
    }
    // The mutex stays locked while sending, so no run can start and mix its datagrams with these.
    // Long input goes out in several batches, and an error leaves the remaining bytes unsent.
    Batch batch(receiver);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        offset += batch.append(bytes.data() + offset, bytes.size() - offset);
        if (auto sent = flush(batch); !sent)
            return sent;
    }
    return {};
}

// The three counters are read one after another, so during a run they may belong to slightly
// different moments.
StreamCounts UdpStreamer::totals() const {
    return StreamCounts{events_.load(), datagrams_.load(), bytes_.load()};
}

}  // namespace sim
