/*
 * Measures parsing alone against a memcpy of the same bytes, both from memory. Events are first
 * loaded through a cursor, untimed, and each pass then uses the calling thread's CPU clock. The
 * GIL is released throughout, so errors are raised before or after that block.
 */
#include "reader_floor/parse_floor.hpp"

#include <time.h>

#include <cstring>
#include <vector>

#include "reader/errors.hpp"

namespace reader {
namespace {

// CPU time of the calling thread: on a shared machine it counts only this work.
double thread_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

volatile std::size_t g_sink = 0;

}  // namespace

ParseFloor measure_parse_floor(const AcquisitionObject& acquisition, std::uint64_t count) {
    const auto& parser = acquisition.parser();
    if (!parser)
        raise_parsing_error(parser.error());
    std::vector<std::vector<std::uint8_t>> events;
    ParseFloor floor{0, 0, 0};
    {
        nb::gil_scoped_release unlocked;
        acq::EventCursor cursor(acquisition.handle().path());
        for (std::uint64_t i = 0; i < count; ++i) {
            auto bytes = cursor.get(i);
            // A failed read only ends the loading; the count check raises IndexError once the GIL
            // is held again.
            if (!bytes)
                break;
            floor.bytes += bytes->size();
            events.push_back(std::move(*bytes));
        }
        double start = thread_seconds();
        for (const auto& event : events) {
            auto parsed = parser->parse(event);
            // An event that fails to parse adds 0 and stays in the timing.
            g_sink = g_sink + (parsed ? acq::channel_lists(*parsed).channel_count() : 0);
        }
        floor.parse_seconds = thread_seconds() - start;
        // Allocated and zeroed before the clock restarts, so memcpy is not charged for it.
        std::vector<std::uint8_t> copy(floor.bytes);
        start = thread_seconds();
        std::size_t at = 0;
        for (const auto& event : events) {
            std::memcpy(copy.data() + at, event.data(), event.size());
            at += event.size();
        }
        // A count of 0 leaves nothing to index.
        if (!copy.empty())
            g_sink = g_sink + copy[copy.size() / 2];
        floor.memcpy_seconds = thread_seconds() - start;
    }
    if (events.size() != count)
        raise(PyExc_IndexError, "Index out of bounds");
    return floor;
}

}  // namespace reader
