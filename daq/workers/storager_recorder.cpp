#include "daq/workers/storager_recorder.hpp"

#include <algorithm>
#include <limits>

#include "daq/connection/log_helpers.hpp"

namespace daq::workers::storager {

using logging::Level;

ChunkRecorder::ChunkRecorder(acq::Acquisition acquisition, StoragerSettings settings,
                             const logging::Span& span, Clock::time_point now)
    : acquisition_(std::move(acquisition)),
      settings_(settings),
      span_(span),
      next_chunk_(acquisition_.chunk_count()),
      last_flush_(now),
      last_event_(now),
      last_report_(now) {}

void ChunkRecorder::store_batch(std::vector<Bytes> batch, Clock::time_point now) {
    for (const Bytes& event : batch) {
        last_event_ = now;
        bytes_since_report_ += event.size();
        if (!store(event))
            return;
    }
}

bool ChunkRecorder::store(const Bytes& event) {
    if (writer_ && !writer_->fits(event.size()))
        writer_.reset();  // finalises the full chunk
    if (!writer_ && !open_next_chunk())
        return false;
    auto written = writer_->write(event);
    unfinalised_ = true;
    unflushed_ = true;
    if (!written) {
        log_in(span_, Level::Error, "Failed to write data to chunk {}: {}", next_chunk_,
               written.error().debug());
        return false;
    }
    return true;
}

// Chunk numbers already taken (a chunk left behind beyond a gap, say) are skipped: stored
// events are never overwritten.
bool ChunkRecorder::open_next_chunk() {
    auto metadata = acquisition_.metadata_str();
    if (!metadata) {
        log_in(span_, Level::Error, "Failed to open next chunk file: {}", metadata.error().debug());
        return false;
    }
    acq::WriteChunkFileBuilder builder;
    builder.metadata(*metadata).capacity(settings_.chunk_capacity);
    for (;;) {
        auto opened = builder.open(acquisition_.path(), next_chunk_);
        if (opened) {
            writer_.emplace(std::move(*opened));
            unfinalised_ = false;
            unflushed_ = false;
            ++next_chunk_;
            return true;
        }
        if (opened.error() != acq::AcquisitionError::Kind::AlreadyExists) {
            log_in(span_, Level::Error, "Failed to open next chunk file: {}",
                   opened.error().debug());
            return false;
        }
        ++next_chunk_;
    }
}

void ChunkRecorder::report_speed(Clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - last_report_).count();
    if (now - last_report_ <= kSpeedReportInterval)
        return;
    const double speed = static_cast<double>(bytes_since_report_) / elapsed / 1000.0;
    constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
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
    if (!flushed) {
        log_in(span_, Level::Debug, "Unable to flush chunk due to {}", flushed.error().debug());
        return;
    }
    unflushed_ = false;
    last_flush_ = now;
}

void ChunkRecorder::finalise_if_idle(Clock::time_point now) {
    if (!writer_ || !unfinalised_ || now - last_event_ <= kIdleFinalise)
        return;
    log_in(span_, Level::Debug, "No event received within timeout; flushing chunk");
    auto truncated = writer_->truncate();
    if (!truncated) {
        log_in(span_, Level::Debug, "Unable to truncate chunk due to {}",
               truncated.error().debug());
        return;
    }
    unfinalised_ = false;
    unflushed_ = false;
    last_flush_ = now;
}

}  // namespace daq::workers::storager
