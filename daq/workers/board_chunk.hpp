// What the connection's reader hands the package worker: the board's bytes in the order read,
// marked with the stream they belong to and with where board data was lost, so that the
// package worker never glues bytes from both sides of a loss into one package.
#pragma once

#include <cstdint>
#include <vector>

namespace daq::workers {

struct BoardChunk {
    std::vector<std::uint8_t> bytes;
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
