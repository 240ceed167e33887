#include "daq/workers/datagram_batch.hpp"

#include "daq/util/buffer_pool.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace daq::workers::connection {

namespace {

// The socket's drop count that a received message carries, if any.
std::optional<std::uint32_t> reported_drops(const msghdr& message) {
    msghdr& header = const_cast<msghdr&>(message);
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL)
            continue;
        std::uint32_t count = 0;
        std::memcpy(&count, CMSG_DATA(c), sizeof count);
        return count;
    }
    return std::nullopt;
}

// The size of the datagrams a message was coalesced from; 0 when it is a single datagram.
std::size_t gro_segment(const msghdr& message) {
    msghdr& header = const_cast<msghdr&>(message);
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO)
            continue;
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
        return segment > 0 ? static_cast<std::size_t>(segment) : 0;
    }
    return 0;
}

// Closes up the data of datagrams [0, count) at `first` (each lies at or after where it goes)
// and hands them over in a buffer that holds them from its `start` on. When they fill at least
// half of the buffer they go on in it, room and all, and the next receive takes a buffer of its
// own; fewer are copied out, so a chunk never takes more than about twice its size in memory.
template <typename Batch>
util::OffsetBytes close_up(const Batch& batch, int count, BoardBytes& buffer) {
    std::uint8_t* const first = buffer.data() + kChunkRoom;
    std::size_t end = 0;
    for (int i = 0; i < count; ++i) {
        const auto bytes = batch.data(i);
        if (bytes.data() != first + end)
            std::memmove(first + end, bytes.data(), bytes.size());
        end += bytes.size();
    }
    if (end < (buffer.size() - kChunkRoom) / 2) {
        BoardBytes copy = util::BufferPool::board_bytes().take();
        copy.assign(first, first + end);
        return util::OffsetBytes(std::move(copy));
    }
    buffer.resize(kChunkRoom + end);
    return util::OffsetBytes(std::exchange(buffer, {}), kChunkRoom);
}

}  // namespace

bool enable_gro(int fd) {
    int on = 1;
    return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

DatagramBatch::DatagramBatch() {
    for (int i = 0; i < kUdpBatch; ++i) {
        vectors_[i][0] = {headers_[i].data(), kUdpHeaderBytes};
        messages_[i] = {};
        messages_[i].msg_hdr.msg_iov = vectors_[i].data();
        messages_[i].msg_hdr.msg_iovlen = vectors_[i].size();
    }
}

int DatagramBatch::receive(int fd) {
    if (buffer_.size() != kBufferBytes)
        buffer_ = util::BufferPool::board_bytes().take_sized(kBufferBytes);
    for (int i = 0; i < kUdpBatch; ++i) {
        vectors_[i][1] = {slot(i), kSlotBytes};
        messages_[i].msg_hdr.msg_control = controls_[i].data();
        messages_[i].msg_hdr.msg_controllen = controls_[i].size();
    }
    return ::recvmmsg(fd, messages_.data(), kUdpBatch, MSG_DONTWAIT, nullptr);
}

std::optional<std::uint32_t> DatagramBatch::drops(int i) const {
    return reported_drops(messages_[i].msg_hdr);
}

util::OffsetBytes DatagramBatch::take_data(int count) {
    return close_up(*this, count, buffer_);
}

GroBatch::GroBatch() {
    for (int m = 0; m < kMessages; ++m) {
        messages_[m] = {};
        messages_[m].msg_hdr.msg_iov = &vectors_[m];
        messages_[m].msg_hdr.msg_iovlen = 1;
    }
    // A run is at most 64 datagrams in the kernels we know; more only costs a reallocation.
    datagrams_.reserve(kMessages * 64);
}

int GroBatch::receive(int fd) {
    if (buffer_.size() != kBufferBytes)
        buffer_ = util::BufferPool::board_bytes().take_sized(kBufferBytes);
    for (int m = 0; m < kMessages; ++m) {
        vectors_[m] = {buffer_.data() + kChunkRoom + m * kMessageBytes, kMessageBytes};
        messages_[m].msg_hdr.msg_control = controls_[m].data();
        messages_[m].msg_hdr.msg_controllen = controls_[m].size();
    }
    const int messages = ::recvmmsg(fd, messages_.data(), kMessages, MSG_DONTWAIT, nullptr);
    if (messages < 0)
        return messages;
    datagrams_.clear();
    for (int m = 0; m < messages; ++m)
        split(m);
    return static_cast<int>(datagrams_.size());
}

void GroBatch::split(int m) {
    const msghdr& header = messages_[m].msg_hdr;
    const std::size_t start = kChunkRoom + m * kMessageBytes;
    run_.clear();
    split_run(messages_[m].msg_len, gro_segment(header), run_);
    for (const RunDatagram& d : run_)
        datagrams_.push_back({start + d.offset, std::min(d.size, kUdpReadBufferBytes),
                              d.size > kUdpReadBufferBytes, std::nullopt});
    // The drop count tells of datagrams lost before the run; a run longer than the message
    // region (which no kernel makes) loses its tail like a datagram longer than a slot.
    datagrams_[datagrams_.size() - run_.size()].drops = reported_drops(header);
    if (header.msg_flags & MSG_TRUNC)
        datagrams_.back().truncated = true;
}

util::OffsetBytes GroBatch::take_data(int count) {
    return close_up(*this, count, buffer_);
}

}  // namespace daq::workers::connection
