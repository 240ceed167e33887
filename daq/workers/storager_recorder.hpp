// What a storager thread does with the events: appends them to the open chunk of its output
// acquisition, a batch's events with one write where they fit, rolls over to the next chunk
// number when an event would reach the chunk's capacity, finalises the open chunk when the stream
// pauses and reports its speed. The acquisition's directory is held open for the whole recording
// and every chunk is made in it. Before each batch the recorder checks that the directory still
// lies at its name: once it was deleted, or moved or replaced other than through the server,
// nothing more is written and the events are counted as dropped (one ERROR line says so). A failure
// to open or write a chunk is logged once per cause, with the operating system's reason and the
// chunk's number; the events it costs are counted, and a summary follows when the cause clears or
// the recording ends. Used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acq/storage/acquisition.hpp"
#include "acq/storage/chunk_file.hpp"
#include "daq/workers/acquisition_record.hpp"
#include "daq/workers/event_batch.hpp"
#include "daq/workers/log_targets.hpp"
#include "daq/workers/pipeline_stats.hpp"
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
// After writing less than kGatherBytes, the storager pauses for kGatherPause before taking the
// next events: in a stream of small batches it then wakes once per pause rather than once per
// batch, since the package worker finds nobody to wake while it sleeps.
inline constexpr std::chrono::microseconds kGatherPause = 1000us;
inline constexpr std::uint64_t kGatherBytes = std::uint64_t{1} << 20;

// When what was written is made durable (synced to the disk).
enum class Durability {
    // At least every kDurableInterval while recording, and when a chunk is finalised or the
    // output changes: the data file, then the index, then the record. A power cut loses at
    // most the last interval, and every index entry left names bytes that reached the disk.
    Periodic,
    // Never: the kernel writes back when it likes (by default within about 30 s).
    Never,
};
inline constexpr std::chrono::seconds kDurableInterval{1};

// "periodic", "never".
std::string_view durability_name(Durability durability);
std::optional<Durability> parse_durability(std::string_view name);

// "auto", "off".
std::string_view direct_io_name(acq::DirectIo mode);
std::optional<acq::DirectIo> parse_direct_io(std::string_view name);

struct StorageSettings {
    std::uint64_t chunk_capacity = acq::WriteChunkFileBuilder::kDefaultCapacity;
    Durability durability = Durability::Periodic;
    // Event data written past the page cache where the file system takes it, or never.
    acq::DirectIo direct_io = acq::DirectIo::Auto;
};

class ChunkRecorder {
  public:
    using Clock = std::chrono::steady_clock;

    // Recording goes on after the chunks the acquisition holds already, the last of them cut
    // back first if it was never finalised; `stats` counts the events stored and those that
    // could not be. Begins a period in the acquisition's record, with what `context` knows.
    ChunkRecorder(acq::Acquisition acquisition, StorageSettings settings, PipelineStats& stats,
                  const logging::Span& span, Clock::time_point now,
                  SharedRecordContext context = make_record_context());
    // Finalises the open chunk, logs what the recording could not store and ends the record's
    // period.
    ~ChunkRecorder();
    ChunkRecorder(const ChunkRecorder&) = delete;
    ChunkRecorder& operator=(const ChunkRecorder&) = delete;

    // Appends the batches' events in order. A chunk that cannot be opened or an event that
    // cannot be written loses the rest of them; the next call tries again.
    void store(std::span<const EventBatch> batches, Clock::time_point now);

    // Logs the speed when more than a second passed since the last report.
    void report_speed(Clock::time_point now);

    // Finalises the open chunk when nothing arrived for more than 20 ms and it holds events
    // not yet finalised. The chunk stays open.
    void finalise_if_idle(Clock::time_point now);

    // Flushes the open chunk when events were written since it was last flushed or finalised
    // and at least 100 ms have passed since then. The file is not cut back.
    void flush_if_due(Clock::time_point now);

    // Makes what was written durable when the durability policy says it is due, then rewrites
    // the record when it is due. The sync runs in the background; the record is written once
    // it has ended (a later call).
    void keep_durable(Clock::time_point now);

    // The number the next new chunk gets.
    std::uint64_t next_chunk() const { return next_chunk_; }

    // True while a sync cycle of the open chunk is in flight (the next keep_durable after its
    // end writes the record, if due).
    bool syncing() const { return writer_ && writer_->sync_in_flight(); }

    // True once the output's directory was found gone.
    bool output_gone() const { return gone_; }

  private:
    // A cause of failure being reported: what failed, and why.
    struct Failure {
        std::string what;   // "Failed to write data to chunk 3", ...
        std::string cause;  // the error, with the operating system's reason
        std::uint64_t events_lost = 0;
    };

    // Appends the batches' events, as many at a time as the open chunk takes: how many were
    // appended before a failure, or all of them.
    std::uint64_t append(std::span<const EventBatch> batches);
    bool open_next_chunk();
    void note_direct_io_refusal();
    void finish_crashed_chunk();
    // Syncs the open chunk under the periodic policy: until done, or only started as a cycle in
    // the background.
    enum class SyncWait { Done, Started };
    void sync_chunk(Clock::time_point now, SyncWait wait = SyncWait::Done);
    void end_sync_cycle();
    void show_held_events();
    void check_in_place();
    // Counts the events the open chunk made visible since the last count.
    void count_stored();
    // Closes the open chunk: finalised, or abandoned when its directory is gone.
    void close_chunk();
    void fail(std::string what, const acq::AcquisitionError& error);
    void recovered();
    void lose(EventDrop reason, std::uint64_t events);

    acq::Acquisition acquisition_;
    StorageSettings settings_;
    std::optional<AcquisitionRecord> record_;
    PipelineStats& stats_;
    const logging::Span& span_;
    std::optional<acq::WriteChunkFile> writer_;
    std::vector<acq::WriteChunkFile::EventRun> runs_;  // kept for its memory
    std::uint64_t writer_chunk_ = 0;                   // the number of the open chunk
    std::uint64_t next_chunk_;
    std::uint64_t counted_events_ = 0;  // of the open chunk's visible events, those counted
    std::uint64_t counted_bytes_ = 0;
    bool gone_ = false;
    bool direct_io_refusal_logged_ = false;
    std::uint64_t lost_to_gone_ = 0;
    std::optional<Failure> failure_;
    bool unfinalised_ = false;  // events written since the chunk was last finalised
    bool unflushed_ = false;    // events written since the chunk was last flushed or finalised
    bool unsynced_ = false;     // events written since the chunk was last synced
    Clock::time_point last_sync_;
    Clock::time_point last_flush_;
    Clock::time_point last_event_;
    Clock::time_point last_report_;
    std::uint64_t bytes_since_report_ = 0;
};

}  // namespace daq::workers::storager
