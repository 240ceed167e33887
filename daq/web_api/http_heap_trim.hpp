// Gives the heap back to the system once HTTP work that moved large bodies or answers is over.
// A calibration upload, a download of an event or a misc-data file, a JSON list of packages:
// each takes memory on whichever runtime thread serves it, and the allocator keeps it for
// reuse. Its adaptive mmap threshold even makes the next buffers of that size come from the
// heap, so that 16 downloads of a 20 MB file at once left 630 MiB resident for good, which a
// trim could not return. Fixed thresholds make every buffer of 1 MiB or more a mapping of its
// own, given back when freed, and a trim once no request is in progress gives back what the
// smaller allocations (a parsed JSON document) left in the arenas.
// Thread-safe; one per process, as the heap is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace daq::web_api {

class HttpHeapTrim {
  public:
    // Allocations from this size on are mappings of their own.
    static constexpr std::size_t kMmapThreshold = std::size_t{1} << 20;
    // Free memory at the top of a heap kept for reuse, above which free() gives it back.
    static constexpr std::size_t kTrimThreshold = std::size_t{16} << 20;
    // Body and answer bytes from which a quiet moment is worth a trim.
    static constexpr std::uint64_t kTrimAfterBytes = std::uint64_t{8} << 20;

    // Fixes the allocator's thresholds.
    HttpHeapTrim();

    // A request and its answer held `bytes` of body between them.
    void handled(std::uint64_t bytes) { passed_.fetch_add(bytes, std::memory_order_relaxed); }

    // No request is in progress: trims, on the blocking pool, when enough went through since the
    // last trim for the allocator to hold some of it.
    void when_quiet();

  private:
    std::atomic<std::uint64_t> passed_{0};
};

// The process's one; the first call fixes the thresholds, so a service makes it when it starts.
HttpHeapTrim& http_heap_trim();

}  // namespace daq::web_api
