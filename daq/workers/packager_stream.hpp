// The board stream as a packager task sees it: the bytes not cut yet, the reader's stream they
// come from, and what happens where board data was lost. A package is never glued together
// from bytes on both sides of a loss: at a gap the package in progress is discarded, and so are
// the bytes after the gap up to and including the next event stop word, where the next whole
// package starts. Bytes of a connection that ended are discarded when it ends. Whatever is
// discarded is counted with its reason and leaves the bytes in flight.
// Used by one packager task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "daq/workers/board_chunk.hpp"
#include "daq/workers/event_batch.hpp"
#include "daq/workers/packager_config.hpp"
#include "daq/workers/packager_packages.hpp"
#include "daq/workers/pipeline_stats.hpp"

namespace daq::workers::packager {

// What an arriving chunk means for the bytes buffered before it.
enum class Boundary {
    None,       // the chunk goes on where the buffer ends
    Gap,        // board data was lost before it
    NewStream,  // a new connection's first bytes
    End,        // the current stream ended
    Stale,      // belongs to a stream that was replaced: its bytes are discarded
};

class PackagerStream {
  public:
    PackagerStream(const PackagerConfig& config, PipelineStats& stats)
        : config_(config), stats_(stats) {}
    // Bytes still held (the task was aborted by a reconfiguration or reset) count as Reset.
    ~PackagerStream();
    PackagerStream(const PackagerStream&) = delete;
    PackagerStream& operator=(const PackagerStream&) = delete;

    Boundary classify(const BoardChunk& chunk) const;
    // Discards what a boundary cuts short; call after cutting the bytes before it.
    void cross(Boundary boundary, const BoardChunk& chunk);
    // Appends a chunk's bytes, taking its buffer where the bytes held fit in its room.
    void adopt(util::OffsetBytes bytes);
    // Cuts the packages the buffer holds.
    Packages cut();
    // Cuts the packages the buffer holds: the events as one batch, which takes the buffer's
    // memory where it can; copies of the answers are appended to `answers`.
    EventBatch cut_events(std::vector<Bytes>& answers);

  private:
    // Drops the bytes after a gap up to and including the next event stop word; false while
    // that stop word has not arrived.
    bool skip_to_next_package();
    void discard_buffer(ByteDrop reason);

    const PackagerConfig& config_;
    PipelineStats& stats_;
    PackageBuffer buffer_;
    PackageBounds bounds_;  // the last pass's, kept for its memory
    std::size_t searched_ = 0;
    std::uint64_t stream_ = 0;
    bool skipping_ = false;  // after a gap, until the next event stop word
};

}  // namespace daq::workers::packager
