// How the connection reader takes datagrams off the board's socket: many per system call, each
// with the socket's count of dropped datagrams when the kernel reports one (SO_RXQ_OVFL). Two
// shapes with one interface that speaks of datagrams, whatever the messages were:
// - DatagramBatch, one datagram per message: a datagram's frame header goes to a scratch of its
//   own and its data straight into a slot of the batch's buffer, so the kernel's copy is the
//   only one when the batch goes on whole.
// - GroBatch, for a socket with UDP_GRO: a message is a run of datagrams coalesced by the kernel
//   (one copy and one message for up to 64 KiB), split at the segment size it reports; the
//   headers are squeezed out in place when the batch goes on.
// Both store and count exactly the same: for datagram i, `size` is its length as received (at
// most a header and a slot), `data` its bytes after the header, `truncated` whether it was
// longer than that (its tail is lost) and `drops` the socket's drop count when it was queued.
// The buffers follow the room a chunk leaves for the package worker.
#pragma once

#include "daq/util/offset_bytes.hpp"
#include "daq/workers/board_chunk.hpp"
#include "daq/workers/connection_reader.hpp"
#include "daq/workers/gro_run.hpp"

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace daq::workers::connection {

// Datagrams taken from the socket per system call without GRO.
inline constexpr int kUdpBatch = 64;
// The data a datagram carries at most; the rest of a longer one is cut.
inline constexpr std::size_t kSlotBytes = kUdpReadBufferBytes - kUdpHeaderBytes;

// Asks the kernel to hand over coalesced runs of datagrams; false where it has no UDP_GRO.
bool enable_gro(int fd);

class DatagramBatch {
  public:
    static constexpr std::size_t kBufferBytes = kChunkRoom + kUdpBatch * kSlotBytes;

    DatagramBatch();

    // Datagrams now waiting, or -1 with errno.
    int receive(int fd);

    std::size_t size(int i) const { return messages_[i].msg_len; }
    std::span<const std::uint8_t> data(int i) const {
        return {slot(i), size(i) - std::min(size(i), kUdpHeaderBytes)};
    }
    bool truncated(int i) const { return (messages_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
    std::optional<std::uint32_t> drops(int i) const;

    // Hands over the data of the first `count` datagrams closed up into one run.
    util::OffsetBytes take_data(int count);

  private:
    static constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(std::uint32_t));

    std::uint8_t* slot(int i) { return buffer_.data() + kChunkRoom + i * kSlotBytes; }
    const std::uint8_t* slot(int i) const { return buffer_.data() + kChunkRoom + i * kSlotBytes; }

    BoardBytes buffer_;  // the room, then the slots
    std::array<std::array<std::uint8_t, kUdpHeaderBytes>, kUdpBatch> headers_{};
    std::array<std::array<iovec, 2>, kUdpBatch> vectors_{};
    std::array<mmsghdr, kUdpBatch> messages_{};
    std::array<std::array<std::uint8_t, kControlBytes>, kUdpBatch> controls_{};
};

class GroBatch {
  public:
    // A coalesced run is at most 64 KiB; a few of them keep the buffer small enough for the
    // buffer pool to keep.
    static constexpr int kMessages = 3;
    static constexpr std::size_t kMessageBytes = std::size_t{64} << 10;
    static constexpr std::size_t kBufferBytes = kChunkRoom + kMessages * kMessageBytes;

    GroBatch();

    // Datagrams now waiting, or -1 with errno.
    int receive(int fd);

    std::size_t size(int i) const { return datagrams_[i].size; }
    std::span<const std::uint8_t> data(int i) const {
        const Datagram& d = datagrams_[i];
        return {buffer_.data() + d.offset + kUdpHeaderBytes,
                d.size - std::min(d.size, kUdpHeaderBytes)};
    }
    bool truncated(int i) const { return datagrams_[i].truncated; }
    std::optional<std::uint32_t> drops(int i) const { return datagrams_[i].drops; }

    // Hands over the data of the first `count` datagrams closed up into one run.
    util::OffsetBytes take_data(int count);

  private:
    static constexpr std::size_t kControlBytes =
        CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(int));

    struct Datagram {
        std::size_t offset = 0;  // in the buffer
        std::size_t size = 0;    // at most a header and a slot
        bool truncated = false;
        std::optional<std::uint32_t> drops;
    };

    // Appends the datagrams of message m.
    void split(int m);

    BoardBytes buffer_;  // the room, then one region per message
    std::array<iovec, kMessages> vectors_{};
    std::array<mmsghdr, kMessages> messages_{};
    std::array<std::array<std::uint8_t, kControlBytes>, kMessages> controls_{};
    std::vector<RunDatagram> run_;
    std::vector<Datagram> datagrams_;
};

}  // namespace daq::workers::connection
