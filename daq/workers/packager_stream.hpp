// The board stream as a packager task sees it: the bytes not cut yet, the reader's stream they
// come from, and what happens where board data was lost. A package is never glued together
// from bytes on both sides of a loss: at a gap the package in progress is discarded, and so are
// the bytes after the gap up to and including the next event stop word, where the next whole
// package starts. Bytes of a connection that ended are discarded when it ends. An event longer
// than the largest event size is the board's garbage, whose stop word ended it (the event that
// stop word ends cannot be told apart from the garbage): it is discarded and logged once with
// its size. So that garbage costs no more memory than that, a package in progress that reaches
// the size is discarded at once, and so are the bytes after it up to and including the next
// event stop word: what is cut does not depend on how the stream arrives. Whatever is
// discarded is counted with its reason and leaves the bytes in flight.
// Used by one packager task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "daq/workers/board_chunk.hpp"
#include "daq/workers/event_batch.hpp"
#include "daq/workers/packager_config.hpp"
#include "daq/workers/packager_packages.hpp"
#include "daq/workers/pipeline_stats.hpp"
#include "logging/log.hpp"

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
    // Garbage is logged in `span`, when given.
    PackagerStream(const PackagerConfig& config, PipelineStats& stats,
                   std::size_t max_event_size = kDefaultMaxEventSize,
                   const logging::Span* span = nullptr)
        : config_(config), stats_(stats), max_event_size_(max_event_size), span_(span) {}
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
    // After a cut: a package in progress that reached the largest event size is garbage. All
    // of it but what may be the start of a stop word is dropped, and skipping begins.
    void drop_oversized_package();
    // Drops a cut event longer than the largest event size: garbage ended by its stop word.
    bool drop_if_oversized(std::size_t event_size);
    // Ends the skipping; a garbage run is logged with its size.
    void stop_skipping();
    // Logs the garbage dropped since the last time, if any: once per run, with its size.
    void log_garbage();
    // What the bytes held are dropped as at a boundary: the garbage's last bytes go with it.
    ByteDrop held_reason(ByteDrop otherwise) const;
    void discard_buffer(ByteDrop reason);
    void drop(ByteDrop reason, std::size_t count);

    const PackagerConfig& config_;
    PipelineStats& stats_;
    const std::size_t max_event_size_;
    const logging::Span* span_;  // null: the thread's current span
    PackageBuffer buffer_;
    PackageBounds bounds_;  // the last pass's, kept for its memory
    std::size_t searched_ = 0;
    std::uint64_t stream_ = 0;
    // While set, bytes are dropped for this reason up to the next event stop word: Gap after
    // a loss, Oversized after garbage.
    std::optional<ByteDrop> skipping_;
    std::uint64_t garbage_run_ = 0;  // bytes dropped as Oversized since the garbage began
};

}  // namespace daq::workers::packager
