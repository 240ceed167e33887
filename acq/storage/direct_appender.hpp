// Appends the content of a data file opened with O_DIRECT, which bypasses the page cache.
//
// Direct writes must start and end at multiples of the file system's alignment and come from
// memory aligned the same way, so the content passes through a few aligned buffers, each holding
// the file's bytes from an aligned offset on. A full buffer goes out whole in one write on the
// appender's writer thread (WriteBehind) while the next buffer fills, so the disk never waits for
// the copying and the copying waits for the disk only when every buffer is in flight. Flush
// writes the current buffer up to its last, partial block padded with zeros (a pre-allocated
// data file holds zeros there anyway), waits for every write and keeps the buffer, so the write
// that fills it writes that block again whole. The padding never becomes content: the index
// names only bytes written, and finalisation cuts the file to the content's end.
// Used by one thread (its writer thread only writes buffers handed over).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "acq/storage/file_descriptor.hpp"
#include "acq/storage/write_behind.hpp"

namespace acq {

class DirectAppender {
  public:
    // One write's size: a buffer. Large writes keep the disk busiest.
    static constexpr std::size_t kBufferSize = std::size_t{8} << 20;
    // One buffer fills while the others are written: the memory one open chunk adds to the
    // recording, whatever the event rate, is kBuffers * kBufferSize.
    static constexpr std::size_t kBuffers = 3;

    // `file`: a descriptor of the data file for the writer thread (a dup of the writer's).
    // `alignment`: a power of two up to 1 MiB (what enable_direct_io gives).
    DirectAppender(FileDescriptor file, std::size_t alignment);

    // Appends the pieces in order at the content's end; every buffer they fill is handed to the
    // writer thread. False on failure (errno telling why), also when an earlier write failed
    // and fails again when tried first; then nothing of the pieces counts as appended, and what
    // was appended before stays, to be written by a later call.
    bool append(std::span<const std::span<const std::uint8_t>> pieces);

    // Writes every byte appended so far, the last block padded, and waits for all writes.
    // False on failure (errno).
    bool flush();

    // Where the content ends, and up to where it is in the file (writes done so far).
    std::uint64_t end() const { return buffers_[current_].start + filled_; }
    std::uint64_t written_end();

    // True once the file system refused a direct write (EINVAL), which then went through the
    // page cache. A file system may refuse some (a write cut short at a file size limit leaves
    // an unaligned rest) or all of them although it took the flag.
    bool refused() const { return writer_->refused(); }

  private:
    struct FreeBuffer {
        void operator()(std::uint8_t* buffer) const;
    };
    struct Buffer {
        std::unique_ptr<std::uint8_t, FreeBuffer> memory;
        std::uint64_t start = 0;  // the file offset of its first byte: aligned
        // The writes reading it are the writer's writes before this number.
        std::uint64_t busy_until = 0;
    };
    // A write handed over: its number and where the content is written to once it is done.
    struct InFlight {
        std::uint64_t number;
        std::uint64_t content_end;
    };
    // The state before an append, to go back to when it fails.
    struct Mark {
        std::size_t current;
        std::size_t filled;
        std::size_t flushed;
        std::uint64_t submitted;
    };

    std::size_t align_down(std::size_t at) const { return at & ~(alignment_ - 1); }
    std::uint8_t* data() const { return buffers_[current_].memory.get(); }
    // Hands over the current buffer's bytes from the block holding `flushed_` up to `to`, the
    // content then written up to `content_end`.
    void hand_over(std::size_t to, std::uint64_t content_end);
    // Hands over the full buffer and makes the next one current, waiting until it is free.
    bool next_buffer();
    // Notes the writes done since the last look.
    void collect();
    // Tries the writes that stopped at a failure again; false if one fails still.
    bool retry_failed();
    void take_back(std::uint64_t first);
    void roll_back(const Mark& mark);

    std::size_t alignment_;
    std::array<Buffer, kBuffers> buffers_;
    std::size_t current_ = 0;
    std::size_t filled_ = 0;   // content bytes in the current buffer
    std::size_t flushed_ = 0;  // of them, those written by a flush
    std::uint64_t written_end_ = 0;
    std::vector<InFlight> in_flight_;  // in order of number
    std::unique_ptr<WriteBehind> writer_;
};

}  // namespace acq
