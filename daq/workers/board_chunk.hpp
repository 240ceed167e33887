// What the connection's reader hands the package worker: the board's bytes in the order read,
// marked with the stream they belong to and with where board data was lost, so that the
// package worker never glues bytes from both sides of a loss into one package.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daq/util/offset_bytes.hpp"

namespace daq::workers {

// Room a reader leaves in front of the bytes it receives in bulk: enough for the part of an event
// of a few kilobytes that the previous chunk ended with, which the package worker puts there.
inline constexpr std::size_t kChunkRoom = std::size_t{16} << 10;

struct BoardChunk {
    util::OffsetBytes bytes;
    // Each reader (one per connection) reads a stream of its own; bytes of different streams
    // never belong to one package.
    std::uint64_t stream = 0;
    // Board data was lost right before these bytes: datagrams the kernel dropped or the reader
    // refused because the pipeline held too much.
    bool gap_before = false;
    // The reader of `stream` has ended; carries no bytes.
    bool stream_end = false;
};

}  // namespace daq::workers
