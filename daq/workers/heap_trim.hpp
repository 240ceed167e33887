// Gives the heap back to the system once a burst of board data has drained. The allocator keeps
// freed memory for reuse, so a pipeline that held hundreds of megabytes during an overload would
// otherwise keep that size for good; in a steady stream the held amount stays small and nothing
// is trimmed. Events freed on another thread than the one that made them also leave memory
// behind in the maker's arena, which a trim when the stream pauses gives back. While the
// pipeline stays full (the disk or the storage worker slower than the board) no pause comes:
// the buffers are freed by the storage thread into the arena of the thread that made them (the
// data path's, or the reader's own), which keeps what it freed for reuse, and the allocator's
// free memory adds to the bytes in flight. Then the free memory is looked at every kLookBytes
// passed and trimmed whenever it exceeds kRetainedBytes. The allocator still counts trimmed
// pages as free, so a heap that stays fragmented is trimmed at every look (a few per second at
// disk speed): each trim only gives back pages nobody uses.
// Used by one thread, which looks at the bytes in flight after each batch.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstdint>

#include "daq/workers/pipeline_stats.hpp"

namespace daq::workers {

class HeapTrim {
  public:
    // Whether the free memory is also looked at while the pipeline stays full. Only the storage
    // thread does: it frees the buffers, and a trim holds the allocator's lock, which the data
    // path must not wait for while the board streams.
    enum class WhileFull { Look, Skip };

    explicit HeapTrim(WhileFull while_full = WhileFull::Look) : while_full_(while_full) {}

    // Bytes in flight from which a burst is worth trimming after.
    static constexpr std::uint64_t kBurstBytes = std::uint64_t{32} << 20;
    // Bytes passed through from which a pause is worth a trim.
    static constexpr std::uint64_t kIdleBytes = std::uint64_t{1} << 20;
    // Bytes passed through between looks at the allocator's free memory while much is held.
    static constexpr std::uint64_t kLookBytes = std::uint64_t{32} << 20;
    // Free memory the allocator may keep while much is held: with the process's own (about
    // 30 MiB idle) it keeps a full pipeline within its bound plus 64 MiB.
    static constexpr std::uint64_t kRetainedBytes = std::uint64_t{32} << 20;

    // Trims once the bytes in flight fell to an eighth of their peak since the last trim;
    // `bytes` went through with the batch.
    void after_batch(const PipelineStats& stats, std::uint64_t bytes) {
        passed_ += bytes;
        unlooked_ += bytes;
        const std::uint64_t held = stats.bytes_in_flight.load(std::memory_order_relaxed);
        peak_ = std::max(peak_, held);
        if (peak_ >= kBurstBytes && held <= peak_ / 8) {
            trim();
            peak_ = held;
            return;
        }
        if (while_full_ == WhileFull::Look && held >= kBurstBytes && unlooked_ >= kLookBytes) {
            unlooked_ = 0;
            if (free_in_allocator() > kRetainedBytes)
                trim();
        }
    }

    // The stream paused (for longer than a steady stream ever does), or ended: trims when
    // enough went through since the last trim for the allocator to hold some of it.
    void when_idle() {
        if (passed_ >= kIdleBytes)
            trim();
    }

  private:
    void trim() {
        ::malloc_trim(0);
        passed_ = 0;
    }

    // Memory the allocator holds free for reuse, in every arena.
    static std::uint64_t free_in_allocator() {
        const struct mallinfo2 info = ::mallinfo2();
        return info.fordblks + info.fsmblks;
    }

    WhileFull while_full_;
    std::uint64_t peak_ = 0;
    std::uint64_t passed_ = 0;
    std::uint64_t unlooked_ = 0;
};

}  // namespace daq::workers
