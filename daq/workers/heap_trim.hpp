// Gives the heap back to the system once a burst of board data has drained. The allocator keeps
// freed memory for reuse, so a pipeline that held hundreds of megabytes during an overload would
// otherwise keep that size for good; in a steady stream the held amount stays small and nothing
// is trimmed. Used by one thread, which looks at the bytes in flight after each batch.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstdint>

#include "daq/workers/pipeline_stats.hpp"

namespace daq::workers {

class HeapTrim {
  public:
    // Bytes in flight from which a burst is worth trimming after.
    static constexpr std::uint64_t kBurstBytes = std::uint64_t{32} << 20;

    // Trims once the bytes in flight fell to an eighth of their peak since the last trim.
    void after_batch(const PipelineStats& stats) {
        const std::uint64_t held = stats.bytes_in_flight.load(std::memory_order_relaxed);
        peak_ = std::max(peak_, held);
        if (peak_ < kBurstBytes || held > peak_ / 8)
            return;
        ::malloc_trim(0);
        peak_ = held;
    }

  private:
    std::uint64_t peak_ = 0;
};

}  // namespace daq::workers
