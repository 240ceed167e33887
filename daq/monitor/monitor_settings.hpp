// How the server samples the events it records for live monitoring: whether it does at all, how
// many events a second at most, and the largest event it copies.
#pragma once

#include <cstddef>

namespace daq::monitor {

// The highest sample rate a setting may ask for: each sample is parsed off the recording path,
// so this bounds the monitor's own work.
inline constexpr double kMaxSampleRate = 1000.0;

struct MonitorSettings {
    bool enabled = true;
    double samples_per_second = 10.0;  // at most this many events copied a second
    // Longer events are not copied (each skip is counted): a sample costs at most this much.
    std::size_t max_event_size = std::size_t{4} << 20;
};

}  // namespace daq::monitor
