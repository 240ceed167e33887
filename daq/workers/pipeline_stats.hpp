// What the acquisition pipeline counted since its workers were created: what came in from the
// board, what was stored, and every byte or event dropped on the way with the reason, so that a
// run whose drop counters stay at zero is known to be missing nothing.
// Each worker counts its own stage; GET /server/stats and the summary logged when an output
// acquisition is closed read a snapshot. Counters only grow.
// Thread-safe: lock-free atomic counters, shared by the workers through a shared_ptr.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace daq::workers {

// Why the package worker discarded board bytes.
enum class ByteDrop {
    Gap,            // a package cut short by datagrams the kernel dropped
    Reset,          // discarded by a reconfiguration or reset
    Unterminated,   // never met a stop word before the connection ended
    NoDestination,  // nowhere to go: no data format or no output set
    Overload,       // a later stage could not keep up and its bounded queue was full
    Last = Overload,
};

// Why the storage worker could not store an event.
enum class EventDrop {
    NoOutput,     // the output was cleared while the event was on its way
    WriteFailed,  // the chunk could not be opened or written (disk full, I/O error)
    OutputGone,   // the output directory was deleted or moved away outside the server
    Overload,     // the storage queue was full
    Last = Overload,
};

// The names GET /server/stats and the log use, in the enumerations' order.
inline constexpr std::array<std::string_view, 5> kByteDropNames = {"gap", "reset", "unterminated",
                                                                   "no_destination", "overload"};
inline constexpr std::array<std::string_view, 4> kEventDropNames = {"no_output", "write_failed",
                                                                    "output_gone", "overload"};
static_assert(kByteDropNames.size() == std::to_underlying(ByteDrop::Last) + 1);
static_assert(kEventDropNames.size() == std::to_underlying(EventDrop::Last) + 1);

struct PipelineStats {
    using Counter = std::atomic<std::uint64_t>;

    // The connection's reader.
    Counter datagrams_received{0};
    Counter bytes_received{0};
    Counter datagrams_dropped_by_kernel{0};  // SO_RXQ_OVFL, UDP only

    // The package worker.
    Counter events_cut{0};
    std::array<Counter, kByteDropNames.size()> bytes_dropped{};

    // The storage worker.
    Counter events_stored{0};
    Counter bytes_stored{0};
    std::array<Counter, kEventDropNames.size()> events_dropped{};

    void add(Counter& counter, std::uint64_t amount = 1) {
        counter.fetch_add(amount, std::memory_order_relaxed);
    }
    void drop_bytes(ByteDrop reason, std::uint64_t amount) {
        add(bytes_dropped[std::to_underlying(reason)], amount);
    }
    void drop_events(EventDrop reason, std::uint64_t amount = 1) {
        add(events_dropped[std::to_underlying(reason)], amount);
    }
};

using SharedPipelineStats = std::shared_ptr<PipelineStats>;

inline SharedPipelineStats make_pipeline_stats() {
    return std::make_shared<PipelineStats>();
}

}  // namespace daq::workers
