// Keeps the memory of bytes waiting in the pipeline close to the bytes themselves. The bound on
// bytes in flight counts bytes, not the buffers that hold them; a chunk cut short by a loss, a
// copy into a buffer taken from the pool or a batch of a few events can hold a buffer of a
// couple of hundred kilobytes for a few kilobytes, and a pipeline full of those holds far more
// memory than its bound says. So bytes about to wait move to a buffer of their own size when
// their buffer holds much more than they need and the pipeline holds much already; the large
// buffer goes back to the pool for the reader's next receive. While little is held the spare
// memory costs nothing, and a steady stream is spared the copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "daq/util/buffer_pool.hpp"
#include "daq/util/offset_bytes.hpp"
#include "daq/workers/board_chunk.hpp"
#include "daq/workers/pipeline_stats.hpp"

namespace daq::workers {

// What a buffer may hold beyond its bytes and still go on as it is: the room left in front of
// a chunk, and an eighth of the bytes (a receive that filled most of its buffer).
constexpr bool holds_little_beyond(std::size_t capacity, std::size_t size) {
    return capacity <= size + size / 8 + kChunkRoom;
}

// Bytes in flight from which the memory of waiting bytes is fitted to them.
inline constexpr std::uint64_t kFitFromBytes = std::uint64_t{32} << 20;

inline util::OffsetBytes fitted(util::OffsetBytes bytes, const PipelineStats& stats) {
    if (stats.bytes_in_flight.load(std::memory_order_relaxed) < kFitFromBytes ||
        holds_little_beyond(bytes.capacity(), bytes.size()))
        return bytes;
    util::OffsetBytes copy(util::OffsetBytes::Buffer(bytes.begin(), bytes.end()));
    util::BufferPool::board_bytes().give(std::move(bytes).release());
    return copy;
}

}  // namespace daq::workers
