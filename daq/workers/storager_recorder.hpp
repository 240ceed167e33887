// What a storager thread does with the events: appends each to the open chunk of its output
// acquisition, rolls over to the next chunk number when an event would reach the chunk's
// capacity, finalises the open chunk when the stream pauses and reports its speed.
// Used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "acq/storage/acquisition.hpp"
#include "acq/storage/chunk_file.hpp"
#include "daq/workers/log_targets.hpp"
#include "logging/log.hpp"

namespace daq::workers::storager {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Silence after which the open chunk is finalised, so readers see the events of a burst.
inline constexpr std::chrono::milliseconds kIdleFinalise = 20ms;
// In a steady stream, which never falls silent for that long, the open chunk is flushed at
// most this long after the last flush or finalisation, so readers see its events meanwhile.
inline constexpr std::chrono::milliseconds kSteadyFlush = 100ms;
// How long an idle storager waits for events before looking at its stop flag again.
inline constexpr std::chrono::milliseconds kIdleWait = 5ms;
inline constexpr std::chrono::seconds kSpeedReportInterval = 1s;

struct StoragerSettings {
    std::uint64_t chunk_capacity = acq::WriteChunkFileBuilder::kDefaultCapacity;
};

class ChunkRecorder {
  public:
    using Clock = std::chrono::steady_clock;

    // Recording goes on after the chunks the acquisition holds already.
    ChunkRecorder(acq::Acquisition acquisition, StoragerSettings settings,
                  const logging::Span& span, Clock::time_point now);

    // Appends the events in order. A chunk that cannot be opened or an event that cannot be
    // written is logged and loses the rest of the batch; the next batch tries again.
    void store_batch(std::vector<Bytes> batch, Clock::time_point now);

    // Logs the speed when more than a second passed since the last report.
    void report_speed(Clock::time_point now);

    // Finalises the open chunk when nothing arrived for more than 20 ms and it holds events
    // not yet finalised. The chunk stays open.
    void finalise_if_idle(Clock::time_point now);

    // Flushes the open chunk when events were written since it was last flushed or finalised
    // and at least 100 ms have passed since then. The file is not cut back.
    void flush_if_due(Clock::time_point now);

    // The number the next new chunk gets.
    std::uint64_t next_chunk() const { return next_chunk_; }

  private:
    bool store(const Bytes& event);
    bool open_next_chunk();

    acq::Acquisition acquisition_;
    StoragerSettings settings_;
    const logging::Span& span_;
    std::optional<acq::WriteChunkFile> writer_;
    std::uint64_t next_chunk_;
    bool unfinalised_ = false;  // events written since the chunk was last finalised
    bool unflushed_ = false;    // events written since the chunk was last flushed or finalised
    Clock::time_point last_flush_;
    Clock::time_point last_event_;
    Clock::time_point last_report_;
    std::uint64_t bytes_since_report_ = 0;
};

}  // namespace daq::workers::storager
