// Benchmark reference, not part of the reader's interface: how fast the native parser takes
// an acquisition's events from memory, next to a memcpy of the same bytes.
#pragma once

#include <cstdint>

#include "reader/acquisition_object.hpp"

namespace reader {

// Times are CPU seconds of the calling thread.
struct ParseFloor {
    double parse_seconds;   // parsing every event once, bytes already in memory
    double memcpy_seconds;  // copying the same bytes once
    std::uint64_t bytes;    // raw bytes of the events
};

// Events 0 .. count-1, read into memory first (not timed). Raises like parsed_event.
ParseFloor measure_parse_floor(const AcquisitionObject& acquisition, std::uint64_t count);

}  // namespace reader
