// What the acquisition pipeline counted since its workers were created: what came in from the
// board, what was stored, and every byte or event dropped on the way with the reason, so that a
// run whose drop counters stay at zero is known to be missing nothing.
// Each worker counts its own stage; GET /server/stats and the summary logged when an output
// acquisition is closed read a snapshot. Counters only grow, except the bytes in flight.
// Beside the counters, the board bytes in flight with their limit, which the stages share to
// bound what the pipeline holds.
// Thread-safe: lock-free atomics, shared by the workers through a shared_ptr.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace daq::workers {

// Why board bytes were discarded: by the connection's reader (Overload) or by the package
// worker (the others).
enum class ByteDrop {
    Gap,            // a package cut short where board data was lost (kernel drops, Overload)
    Reset,          // discarded by a reconfiguration or reset
    Unterminated,   // never met a stop word before the connection ended
    NoDestination,  // nowhere to go: no data format or no output set
    Overload,       // refused at the reader: the pipeline held its limit of bytes in flight
    ShortPackage,   // a falun package too short to carry its counter
    Oversized,      // an event grown past the largest event size, up to its stop word
    Last = Oversized,
};

// Why the storage worker could not store an event.
enum class EventDrop {
    NoOutput,     // the output was cleared while the event was on its way
    WriteFailed,  // the chunk could not be opened or written (disk full, I/O error)
    OutputGone,   // the output directory was deleted or moved away outside the server
    Last = OutputGone,
};

// The names GET /server/stats and the log use, in the enumerations' order.
inline constexpr std::array<std::string_view, 7> kByteDropNames = {
    "gap", "reset", "unterminated", "no_destination", "overload", "short_package", "oversized"};
inline constexpr std::array<std::string_view, 3> kEventDropNames = {"no_output", "write_failed",
                                                                    "output_gone"};
static_assert(kByteDropNames.size() == std::to_underlying(ByteDrop::Last) + 1);
static_assert(kEventDropNames.size() == std::to_underlying(EventDrop::Last) + 1);

// Board bytes the pipeline may hold by default between the reader and the chunk files.
inline constexpr std::uint64_t kDefaultMaxBytesInFlight = std::uint64_t{1} << 30;

// The counters at one moment, as plain numbers.
struct PipelineCounts {
    std::uint64_t datagrams_received = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t datagrams_dropped_by_kernel = 0;
    std::uint64_t datagrams_truncated = 0;
    std::uint64_t events_cut = 0;
    std::uint64_t stream_gaps = 0;
    std::array<std::uint64_t, kByteDropNames.size()> bytes_dropped{};
    std::uint64_t events_stored = 0;
    std::uint64_t bytes_stored = 0;
    std::array<std::uint64_t, kEventDropNames.size()> events_dropped{};

    // What was counted after `earlier`.
    PipelineCounts since(const PipelineCounts& earlier) const {
        PipelineCounts d;
        d.datagrams_received = datagrams_received - earlier.datagrams_received;
        d.bytes_received = bytes_received - earlier.bytes_received;
        d.datagrams_dropped_by_kernel =
            datagrams_dropped_by_kernel - earlier.datagrams_dropped_by_kernel;
        d.datagrams_truncated = datagrams_truncated - earlier.datagrams_truncated;
        d.events_cut = events_cut - earlier.events_cut;
        d.stream_gaps = stream_gaps - earlier.stream_gaps;
        for (std::size_t i = 0; i < bytes_dropped.size(); ++i)
            d.bytes_dropped[i] = bytes_dropped[i] - earlier.bytes_dropped[i];
        d.events_stored = events_stored - earlier.events_stored;
        d.bytes_stored = bytes_stored - earlier.bytes_stored;
        for (std::size_t i = 0; i < events_dropped.size(); ++i)
            d.events_dropped[i] = events_dropped[i] - earlier.events_dropped[i];
        return d;
    }
};

struct PipelineStats {
    using Counter = std::atomic<std::uint64_t>;

    explicit PipelineStats(std::uint64_t max_in_flight = kDefaultMaxBytesInFlight)
        : max_bytes_in_flight(max_in_flight) {}

    // The connection's reader. Bytes are the board's data, datagram headers not included.
    Counter datagrams_received{0};
    Counter bytes_received{0};
    Counter datagrams_dropped_by_kernel{0};  // SO_RXQ_OVFL, UDP only
    Counter datagrams_truncated{0};          // longer than the read buffer: their tail is lost

    // The package worker. Events cut and handed on to the storage worker; places in the stream
    // where board data was lost and the package in progress was discarded.
    Counter events_cut{0};
    Counter stream_gaps{0};
    std::array<Counter, kByteDropNames.size()> bytes_dropped{};

    // The storage worker.
    Counter events_stored{0};
    Counter bytes_stored{0};
    std::array<Counter, kEventDropNames.size()> events_dropped{};

    // Board bytes taken in by the reader and not yet stored or dropped. The reader admits a
    // read only while they stay within the limit; once refused, it admits again only when they
    // have fallen to three quarters of it, so that what gets through comes in long runs.
    const std::uint64_t max_bytes_in_flight;
    Counter bytes_in_flight{0};
    std::atomic<bool> overloaded{false};

    // The stream number of the connection reader running now; 0 while none runs (no
    // connection, or its reader ended because the device went away).
    Counter reading_stream{0};

    void add(Counter& counter, std::uint64_t amount = 1) {
        counter.fetch_add(amount, std::memory_order_relaxed);
    }
    void drop_bytes(ByteDrop reason, std::uint64_t amount) {
        add(bytes_dropped[std::to_underlying(reason)], amount);
    }
    void drop_events(EventDrop reason, std::uint64_t amount = 1) {
        add(events_dropped[std::to_underlying(reason)], amount);
    }

    PipelineCounts snapshot() const {
        auto read = [](const Counter& counter) { return counter.load(std::memory_order_relaxed); };
        PipelineCounts c;
        c.datagrams_received = read(datagrams_received);
        c.bytes_received = read(bytes_received);
        c.datagrams_dropped_by_kernel = read(datagrams_dropped_by_kernel);
        c.datagrams_truncated = read(datagrams_truncated);
        c.events_cut = read(events_cut);
        c.stream_gaps = read(stream_gaps);
        for (std::size_t i = 0; i < bytes_dropped.size(); ++i)
            c.bytes_dropped[i] = read(bytes_dropped[i]);
        c.events_stored = read(events_stored);
        c.bytes_stored = read(bytes_stored);
        for (std::size_t i = 0; i < events_dropped.size(); ++i)
            c.events_dropped[i] = read(events_dropped[i]);
        return c;
    }

    // Takes `amount` board bytes in flight, or refuses them when the pipeline holds too much.
    bool admit(std::uint64_t amount) {
        const std::uint64_t held = bytes_in_flight.load(std::memory_order_relaxed);
        const bool was_overloaded = overloaded.load(std::memory_order_relaxed);
        const std::uint64_t room =
            was_overloaded ? max_bytes_in_flight / 4 * 3 : max_bytes_in_flight;
        if (held + amount > room) {
            overloaded.store(true, std::memory_order_relaxed);
            return false;
        }
        if (was_overloaded)
            overloaded.store(false, std::memory_order_relaxed);
        add(bytes_in_flight, amount);
        return true;
    }
    // Bytes that left the pipeline: stored, handed to the answers, or dropped.
    void release(std::uint64_t amount) {
        bytes_in_flight.fetch_sub(amount, std::memory_order_relaxed);
    }
    // Drops bytes that were in flight.
    void discard(ByteDrop reason, std::uint64_t amount) {
        drop_bytes(reason, amount);
        release(amount);
    }
};

using SharedPipelineStats = std::shared_ptr<PipelineStats>;

inline SharedPipelineStats make_pipeline_stats(
    std::uint64_t max_bytes_in_flight = kDefaultMaxBytesInFlight) {
    return std::make_shared<PipelineStats>(max_bytes_in_flight);
}

}  // namespace daq::workers
