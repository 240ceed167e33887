/*
 * Copies appended bytes into a ring of aligned buffers and passes full ones to a WriteBehind,
 * whose counts of submitted and done writes decide when a buffer may be reused. append fills the
 * current buffer and next_buffer moves round the ring, while flush writes the unfinished buffer
 * without leaving it. collect turns finished writes into written_end_. When an append or flush
 * fails, take_back withdraws the writes it queued, so that content can be handed over again later.
 */
#include "acq/storage/direct_appender.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace acq {

void DirectAppender::FreeBuffer::operator()(std::uint8_t* buffer) const {
    std::free(buffer);
}

DirectAppender::DirectAppender(FileDescriptor file, std::size_t alignment) : alignment_(alignment) {
    for (Buffer& buffer : buffers_) {
        // The size given to aligned_alloc has to be a multiple of the alignment; 8 MiB is one for
        // every power of two up to 1 MiB.
        buffer.memory.reset(static_cast<std::uint8_t*>(std::aligned_alloc(alignment, kBufferSize)));
        if (!buffer.memory)
            throw std::bad_alloc();
    }
    in_flight_.reserve(kBuffers + 1);
    writer_ = std::make_unique<WriteBehind>(std::move(file));
}

bool DirectAppender::append(std::span<const std::span<const std::uint8_t>> pieces) {
    if (!retry_failed())
        return false;
    const Mark mark{current_, filled_, flushed_, writer_->submitted()};
    for (auto piece : pieces) {
        while (!piece.empty()) {
            const std::size_t step = std::min(piece.size(), kBufferSize - filled_);
            std::copy_n(piece.data(), step, data() + filled_);
            filled_ += step;
            piece = piece.subspan(step);
            // A buffer is passed on as soon as it is full, so filled_ is below kBufferSize at each
            // copy and step is never zero.
            if (filled_ == kBufferSize && !next_buffer()) {
                roll_back(mark);
                return false;
            }
        }
    }
    collect();
    return true;
}

bool DirectAppender::flush() {
    collect();
    if (written_end_ >= end())
        return true;
    // Rounds up to whole blocks: with alignment 4096, 5000 filled bytes give 9095, cut down to
    // 8192. With filled_ at 0 nothing is handed over, but the wait below still covers earlier
    // buffers.
    const std::size_t padded = align_down(filled_ + alignment_ - 1);
    std::fill(data() + filled_, data() + padded, std::uint8_t{0});
    const std::uint64_t first = writer_->submitted();
    hand_over(padded, end());
    if (!writer_->wait_done(writer_->submitted())) {
        const int error = errno;
        take_back(first);  // its own write; those that failed before stay, to be tried again
        errno = error;
        return false;
    }
    collect();
    // Stays unaligned on purpose: from 5000 the next hand_over starts at 4096 and rewrites the
    // padded block.
    flushed_ = filled_;
    return true;
}

std::uint64_t DirectAppender::written_end() {
    collect();
    return written_end_;
}

void DirectAppender::hand_over(std::size_t to, std::uint64_t content_end) {
    const std::size_t from = align_down(flushed_);
    if (to <= from)
        return;
    Buffer& buffer = buffers_[current_];
    writer_->submit({buffer.memory.get() + from, to - from}, buffer.start + from);
    buffer.busy_until = writer_->submitted();
    // Numbers count from 0: if submitted() is now 3, this write is number 2 and is finished once
    // done() reaches 3.
    in_flight_.push_back({writer_->submitted() - 1, content_end});
}

bool DirectAppender::next_buffer() {
    const std::uint64_t next_start = buffers_[current_].start + kBufferSize;
    // Must come before the positions change, as hand_over works on current_ and flushed_.
    hand_over(kBufferSize, next_start);
    const std::size_t next = (current_ + 1) % kBuffers;
    if (!writer_->wait_done(buffers_[next].busy_until))
        return false;
    buffers_[next].start = next_start;
    current_ = next;
    filled_ = 0;
    flushed_ = 0;
    collect();
    return true;
}

void DirectAppender::collect() {
    const std::uint64_t done = writer_->done();
    auto written = in_flight_.begin();
    for (; written != in_flight_.end() && written->number < done; ++written)
        written_end_ = std::max(written_end_, written->content_end);
    in_flight_.erase(in_flight_.begin(), written);
}

bool DirectAppender::retry_failed() {
    if (!writer_->stopped())
        return true;
    const bool written = writer_->wait_done(writer_->submitted());
    collect();
    return written;
}

void DirectAppender::take_back(std::uint64_t first) {
    writer_->take_back(first);
    const std::uint64_t submitted = writer_->submitted();
    while (!in_flight_.empty() && in_flight_.back().number >= submitted)
        in_flight_.pop_back();
    // No buffer may wait for a withdrawn write: a busy_until of 7 becomes 5 when the count falls
    // back to 5.
    for (Buffer& buffer : buffers_)
        buffer.busy_until = std::min(buffer.busy_until, submitted);
}

// Back to the content as it was. The first write the failed append handed over is the full
// buffer that held the old end: if it was done, the old content is in the file up to the old end
// (with bytes past it that the next writes overwrite).
void DirectAppender::roll_back(const Mark& mark) {
    const int error = errno;
    take_back(mark.submitted);
    collect();
    const bool old_buffer_written = writer_->done() > mark.submitted;
    current_ = mark.current;
    filled_ = mark.filled;
    flushed_ = old_buffer_written ? mark.filled : mark.flushed;
    // Finished writes of the failed append may have moved written_end_ past the restored end.
    written_end_ = std::min(written_end_, end());
    errno = error;
}

}  // namespace acq
