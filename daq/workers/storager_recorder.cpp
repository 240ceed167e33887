/*
 * Turns batches of events into numbered chunk files and keeps the counters, the log and the
 * acquisition's record in step with what the files took. A batch enters through store and append,
 * while the timed calls flush, sync or finalise the same open writer. count_stored turns the
 * writer's running totals into increments for the shared counters. An error goes to fail before
 * the events it cost go to lose, because lose charges them to the failure then held. The flags
 * unfinalised_, unflushed_ and unsynced_ tell the timed calls whether there is work.
 */
#include "daq/workers/storager_recorder.hpp"

#include <algorithm>
#include <limits>

#include "acq/storage/chunk_tail.hpp"
#include "acq/storage/os_error.hpp"
#include "logging/debug_form.hpp"
#include "logging/log.hpp"

namespace daq::workers::storager {

using logging::Level;

namespace {

// The acquisition with its directory held for the recording; as it is when its directory is
// already gone, which the first batch then finds.
acq::Acquisition pin(acq::Acquisition acquisition) {
    auto pinned = acquisition.pinned();
    return pinned ? std::move(*pinned) : std::move(acquisition);
}

}  // namespace

std::string_view durability_name(Durability durability) {
    return durability == Durability::Never ? "never" : "periodic";
}

// Compares with durability_name, so the spelling lives in one place; a new enumerator needs a
// place in this loop as well. The match is exact: "never" gives Durability::Never, "Never" gives
// no value.
std::optional<Durability> parse_durability(std::string_view name) {
    for (Durability durability : {Durability::Periodic, Durability::Never})
        if (name == durability_name(durability))
            return durability;
    return std::nullopt;
}

std::string_view direct_io_name(acq::DirectIo mode) {
    return mode == acq::DirectIo::Off ? "off" : "auto";
}

std::optional<acq::DirectIo> parse_direct_io(std::string_view name) {
    for (acq::DirectIo mode : {acq::DirectIo::Auto, acq::DirectIo::Off})
        if (name == direct_io_name(mode))
            return mode;
    return std::nullopt;
}

// next_chunk_ reads the pinned member, not the parameter, which has been moved from by then; this
// relies on acquisition_ being declared first. With a chunk count of 3, chunk 2 is checked for an
// unfinished tail and 3 is the first number tried.
ChunkRecorder::ChunkRecorder(acq::Acquisition acquisition, StorageSettings settings,
                             PipelineStats& stats, const logging::Span& span, Clock::time_point now,
                             SharedRecordContext context)
    : acquisition_(pin(std::move(acquisition))),
      settings_(std::move(settings)),
      stats_(stats),
      span_(span),
      next_chunk_(acquisition_.chunk_count()),
      last_sync_(now),
      last_flush_(now),
      last_event_(now),
      last_report_(now) {
    finish_crashed_chunk();
    record_.emplace(acquisition_, std::move(context), stats_, span_, now);
}

// The chunk is closed first because that can still pass a count to record_ and add to
// failure_->events_lost, both of which are used below.
ChunkRecorder::~ChunkRecorder() {
    close_chunk();
    if (gone_)
        record_->abandon();
    else
        record_->finish();
    if (failure_)
        log_in(span_, Level::Warn, "{}: {}; recording ended with {} events not stored",
               failure_->what, failure_->cause, failure_->events_lost);
    if (lost_to_gone_ > 0)
        log_in(span_, Level::Warn,
               "Recording ended with {} events not stored: the output acquisition {} was gone",
               lost_to_gone_, logging::debug_quote(acquisition_.path().string()));
}

void ChunkRecorder::store(std::span<const EventBatch> batches, Clock::time_point now) {
    const std::uint64_t events = event_count(batches);
    // A call without events leaves last_event_ alone, so it cannot put off the idle finalisation.
    if (events == 0)
        return;
    last_event_ = now;
    check_in_place();
    if (gone_) {
        lose(EventDrop::OutputGone, events);
        return;
    }
    bytes_since_report_ += byte_count(batches);
    const std::uint64_t stored = append(batches);
    // When append stops short it has already called fail, so lose finds the failure to charge: of
    // 10 events with 6 appended, 4 are added to it.
    if (stored < events)
        lose(EventDrop::WriteFailed, events - stored);
    count_stored();
}

namespace {

// Drops the first `count` events from the runs (whole runs, then the front of the next one),
// and the runs without events at the front.
void skip_events(std::span<acq::WriteChunkFile::EventRun>& runs, std::uint64_t count) {
    // A count of 0 still strips empty runs, which lets append read the front run's first size.
    // With runs of 3 and 4 events and a count of 5, the first run goes, count falls to 2, and the
    // second run keeps its last 2 events.
    while (!runs.empty() && (count > 0 || runs.front().sizes.empty())) {
        auto& run = runs.front();
        if (count >= run.sizes.size()) {
            count -= run.sizes.size();
            runs = runs.subspan(1);
            continue;
        }
        std::uint64_t length = 0;
        for (std::uint64_t size : run.sizes.first(count))
            length += size;
        // Bytes and sizes must move on together, or later sizes would cut the bytes in the wrong
        // places. The change is made in the caller's array and so lasts into its next pass.
        run.bytes = run.bytes.subspan(length);
        run.sizes = run.sizes.subspan(count);
        count = 0;
    }
}

}  // namespace

std::uint64_t ChunkRecorder::append(std::span<const EventBatch> batches) {
    runs_.clear();
    for (const EventBatch& batch : batches)
        runs_.push_back({batch.bytes, batch.sizes});
    std::span<acq::WriteChunkFile::EventRun> left(runs_);
    std::uint64_t appended = 0;
    // Each pass offers all remaining runs and advances by what write_runs reports. If the open
    // chunk takes 6 of 10 events, the next pass finds that the seventh does not fit, closes the
    // chunk and writes the last 4 to a new one.
    for (;;) {
        skip_events(left, 0);
        if (left.empty())
            return appended;
        if (writer_ && !writer_->fits(left.front().sizes.front()))
            close_chunk();  // the full chunk is finalised
        if (!writer_ && !open_next_chunk())
            return appended;
        auto written = writer_->write_runs(left);
        // The flags are set before the result is looked at, so a chunk whose write failed is still
        // flushed, synced and finalised later.
        unfinalised_ = true;
        unflushed_ = true;
        unsynced_ = true;
        if (!written) {
            fail(fmt::format("Failed to write data to chunk {}", writer_chunk_), written.error());
            return appended;
        }
        skip_events(left, *written);
        appended += *written;
    }
}

// Chunk numbers already taken (a chunk left behind beyond a gap, say) are skipped: stored
// events are never overwritten.
bool ChunkRecorder::open_next_chunk() {
    const std::string what = fmt::format("Failed to open next chunk file {}", next_chunk_);
    auto metadata = acquisition_.metadata_str();
    if (!metadata) {
        fail(what, metadata.error());
        return false;
    }
    auto directory = acquisition_.directory();
    if (!directory) {
        fail(what, acq::AcquisitionError::from_os(acq::AcquisitionError::Kind::InvalidPath,
                                                  directory.error()));
        return false;
    }
    acq::WriteChunkFileBuilder builder;
    builder.metadata(*metadata).capacity(settings_.chunk_capacity).direct_io(settings_.direct_io);
    for (;;) {
        auto opened = builder.open(*directory, next_chunk_);
        if (opened) {
            writer_.emplace(std::move(*opened));
            writer_chunk_ = next_chunk_++;
            note_direct_io_refusal();
            // These totals belong to one writer. Carried over to a new chunk, they could exceed
            // its own totals, and the unsigned subtraction in count_stored would wrap.
            counted_events_ = 0;
            counted_bytes_ = 0;
            unfinalised_ = false;
            unflushed_ = false;
            unsynced_ = false;
            return true;
        }
        if (opened.error() != acq::AcquisitionError::Kind::AlreadyExists) {
            // The text is built again because next_chunk_ may have moved on: starting at 4 with 4
            // and 5 taken, it names 6.
            fail(fmt::format("Failed to open next chunk file {}", next_chunk_), opened.error());
            return false;
        }
        ++next_chunk_;
    }
}

// Every chunk of an output lies on the same file system: one line says it takes no direct I/O.
void ChunkRecorder::note_direct_io_refusal() {
    if (direct_io_refusal_logged_ || writer_->direct_io_refusal() == 0)
        return;
    direct_io_refusal_logged_ = true;
    log_in(span_, Level::Info,
           "Chunks of {} are written through the page cache: its file system refuses direct "
           "I/O ({})",
           logging::debug_quote(acquisition_.name()),
           acq::os_error_named(writer_->direct_io_refusal()));
}

// The last chunk of an earlier recording that ended without finalising it (the server was
// killed, say) still has its pre-allocated size: cut it back before writing the next one.
void ChunkRecorder::finish_crashed_chunk() {
    // Without this test the subtraction below would wrap to the largest chunk number.
    if (next_chunk_ == 0)
        return;
    auto directory = acquisition_.directory();
    // Nothing is logged here; open_next_chunk asks for the directory again and reports the error.
    if (!directory)
        return;
    const std::uint64_t last = next_chunk_ - 1;
    auto cut = acq::cut_unfinished_tail(*directory, last);
    if (!cut) {
        log_in(span_, Level::Warn, "Could not finish chunk {} of {}: {}", last,
               logging::debug_quote(acquisition_.name()), cut.error().cause());
        return;
    }
    if (*cut > 0)
        log_in(span_, Level::Info,
               "Chunk {} of {} was never finalised (the recording into it ended abruptly): cut "
               "{} bytes of pre-allocated tail after its last indexed event",
               last, logging::debug_quote(acquisition_.name()), *cut);
}

void ChunkRecorder::check_in_place() {
    if (gone_ || acquisition_.in_place())
        return;
    gone_ = true;
    log_in(span_, Level::Error,
           "Output acquisition {} is gone (deleted, or moved outside the server): no more events "
           "are stored until another output is chosen",
           logging::debug_quote(acquisition_.path().string()));
    if (writer_) {
        // What the chunk has indexed counts as stored and what is still pending as lost. Both are
        // read from the writer, so they come before it is abandoned and reset.
        count_stored();
        lose(EventDrop::OutputGone, writer_->events_pending());
        writer_->abandon();
        writer_.reset();
    }
}

void ChunkRecorder::count_stored() {
    if (!writer_)
        return;
    // Only the growth since the last call is added: with 120 events indexed and 100 counted, the
    // counter rises by 20.
    const std::uint64_t events = writer_->events_indexed() - counted_events_;
    if (events > 0) {
        const std::uint64_t bytes = writer_->bytes_indexed() - counted_bytes_;
        stats_.add(stats_.events_stored, events);
        stats_.add(stats_.bytes_stored, bytes);
        counted_events_ += events;
        counted_bytes_ += bytes;
        if (failure_)
            recovered();
    }
    // Under the periodic policy the record counts only events made durable, so after a power
    // cut it never counts more than the index kept.
    const std::uint64_t recorded =
        settings_.durability == Durability::Periodic ? writer_->events_synced() : counted_events_;
    // This passes the chunk's total, not the increment. With 500 events counted and 300 synced,
    // the periodic policy passes 300 and the other one 500.
    if (recorded > 0)
        record_->set_chunk_events(writer_chunk_, recorded);
}

void ChunkRecorder::close_chunk() {
    if (!writer_)
        return;
    end_sync_cycle();
    auto finalised = writer_->truncate();
    count_stored();
    // This sync waits until it is done, unlike the one keep_durable starts, because the writer is
    // reset just below.
    if (finalised)
        sync_chunk(Clock::now());
    if (!finalised) {
        fail(fmt::format("Failed to finalise chunk {}", writer_chunk_), finalised.error());
        lose(EventDrop::WriteFailed, writer_->events_pending());
        writer_->abandon();
    }
    writer_.reset();
}

void ChunkRecorder::fail(std::string what, const acq::AcquisitionError& error) {
    std::string cause = error.cause();
    // A repeat of the same failure keeps the Failure and its tally, so three batches refused for
    // one cause give one Error line and one sum. A different text or cause first logs the sum of
    // the old one.
    if (failure_ && failure_->what == what && failure_->cause == cause)
        return;
    if (failure_)
        log_in(span_, Level::Warn, "{}: {}; {} events not stored", failure_->what, failure_->cause,
               failure_->events_lost);
    log_in(span_, Level::Error, "{}: {}", what, cause);
    failure_ = Failure{std::move(what), std::move(cause)};
}

void ChunkRecorder::recovered() {
    log_in(span_, Level::Warn, "{}: {}; recording resumed after {} events not stored",
           failure_->what, failure_->cause, failure_->events_lost);
    failure_.reset();
}

void ChunkRecorder::lose(EventDrop reason, std::uint64_t events) {
    if (events == 0)
        return;
    stats_.drop_events(reason, events);
    // Events lost to a missing output have their own total, which the destructor reports, and are
    // not charged to a write failure that happens to be held.
    if (reason == EventDrop::OutputGone)
        lost_to_gone_ += events;
    else if (failure_)
        failure_->events_lost += events;
}

void ChunkRecorder::report_speed(Clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - last_report_).count();
    if (now - last_report_ <= kSpeedReportInterval)
        return;
    const double speed = static_cast<double>(bytes_since_report_) / elapsed / 1000.0;
    constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
    // The clamp comes before the cast because converting a double outside the target's range is
    // undefined. 5,000,000 bytes in 2 s give 2500.
    const auto truncated = static_cast<std::uint32_t>(std::clamp(speed, 0.0, kMax));
    const std::size_t unwritten = writer_ ? writer_->unwritten_amount() : 0;
    log_in(span_, Level::Debug, "Storager speed={} KB/s, unwritten amount={} KB", truncated,
           unwritten / 1000);
    last_report_ = now;
    bytes_since_report_ = 0;
}

void ChunkRecorder::flush_if_due(Clock::time_point now) {
    if (!writer_ || !unflushed_ || now - last_flush_ < kSteadyFlush)
        return;
    auto flushed = writer_->flush();
    // Counting comes before fail: the other way round, events indexed by this flush would make
    // count_stored declare the new failure over at once.
    count_stored();
    if (!flushed) {
        fail(fmt::format("Failed to write data to chunk {}", writer_chunk_), flushed.error());
        // unflushed_ and last_flush_ keep their values, so the next call tries again without
        // waiting another interval.
        return;
    }
    unflushed_ = false;
    last_flush_ = now;
    if (settings_.durability == Durability::Periodic)
        writer_->start_writeback();
}

// Waits for the cycle in flight, if any; after a failure the next cycle syncs again.
void ChunkRecorder::end_sync_cycle() {
    if (!writer_ || !writer_->sync_in_flight())
        return;
    auto ended = writer_->end_sync();
    count_stored();
    if (!ended) {
        fail(fmt::format("Failed to make chunk {} durable", writer_chunk_), ended.error());
        // sync_chunk cleared this flag when the cycle was merely started, so a cycle that fails
        // has to set it again.
        unsynced_ = true;
    }
}

// The events written while a cycle ran become visible now rather than with the next write.
void ChunkRecorder::show_held_events() {
    auto written = writer_->write_ready_index();
    count_stored();
    if (!written)
        fail(fmt::format("Failed to write data to chunk {}", writer_chunk_), written.error());
}

void ChunkRecorder::sync_chunk(Clock::time_point now, SyncWait wait) {
    if (settings_.durability != Durability::Periodic || !writer_ || !unsynced_)
        return;
    auto synced = wait == SyncWait::Done ? writer_->sync() : writer_->begin_sync();
    count_stored();
    if (!synced) {
        fail(fmt::format("Failed to make chunk {} durable", writer_chunk_), synced.error());
        return;
    }
    unsynced_ = false;  // in the background, events written during the cycle set it again
    unflushed_ = false;
    last_sync_ = now;
    last_flush_ = now;
}

// The sync runs as a cycle on the chunk's own thread while recording goes on; the record is
// written only after the cycle that covers what it counts has ended, so that after a power cut
// it never counts events the index lost.
void ChunkRecorder::keep_durable(Clock::time_point now) {
    if (writer_ && writer_->sync_in_flight()) {
        if (writer_->sync_running())
            return;
        // The cycle has stopped running but its result is not collected yet. Collecting it also
        // calls count_stored, which hands the newly synced total to the record before the record
        // is written.
        end_sync_cycle();
        if (!gone_ && record_->due(now))
            record_->write(now);
        show_held_events();
        return;
    }
    const bool record_due = !gone_ && record_->due(now);
    // With nothing unsynced, or under Durability::Never, sync_chunk starts no cycle, and a record
    // that is due is written at once below.
    if (record_due || now - last_sync_ >= kDurableInterval) {
        sync_chunk(now, SyncWait::Started);
        if (writer_ && writer_->sync_in_flight())
            return;  // the record follows the cycle
    }
    if (record_due)
        record_->write(now);
}

void ChunkRecorder::finalise_if_idle(Clock::time_point now) {
    if (!writer_ || !unfinalised_ || now - last_event_ <= kIdleFinalise)
        return;
    // The directory may have gone since the last batch. This check can reset writer_, so gone_
    // must be tested before the writer is used again.
    check_in_place();
    if (gone_)
        return;
    end_sync_cycle();
    log_in(span_, Level::Debug, "No event received within timeout; flushing chunk");
    auto truncated = writer_->truncate();
    count_stored();
    if (!truncated) {
        fail(fmt::format("Failed to write data to chunk {}", writer_chunk_), truncated.error());
        return;
    }
    unfinalised_ = false;
    unflushed_ = false;
    last_flush_ = now;
    sync_chunk(now);
}

}  // namespace daq::workers::storager
