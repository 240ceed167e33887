// Appends the content of a data file opened with O_DIRECT, which bypasses the page cache.
//
// Direct writes must start and end at multiples of the file system's alignment and come from
// memory aligned the same way, so the content passes through one aligned buffer that holds the
// file's bytes from an aligned offset on. Whole blocks go out in large writes; flush writes the
// last, partial block padded with zeros (a pre-allocated data file holds zeros there anyway) and
// keeps it, so the write that fills it writes it again whole. The padding never becomes content:
// the index names only bytes appended, and finalisation cuts the file to the content's end.
// Used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "acq/storage/file_descriptor.hpp"

namespace acq {

class DirectAppender {
  public:
    // The buffer: the memory one open chunk adds to the recording, whatever the event rate.
    static constexpr std::size_t kBufferSize = std::size_t{4} << 20;
    // Whole blocks are written once this much waits, so direct writes stay large.
    static constexpr std::size_t kWriteAtLeast = std::size_t{1} << 20;

    // `alignment`: a power of two up to 1 MiB (what enable_direct_io gives).
    explicit DirectAppender(std::size_t alignment);

    // Appends `length` bytes, the pieces in order, at the content's end and writes the whole
    // blocks out once kWriteAtLeast of them wait or the buffer is full. False on failure, errno
    // telling why; then nothing of the pieces counts as appended.
    bool append(const FileDescriptor& file, std::span<const std::span<const std::uint8_t>> pieces,
                std::uint64_t length);

    // Writes every byte appended so far, the last block padded. False on failure (errno).
    bool flush(const FileDescriptor& file);

    // Where the content ends, and up to where it is in the file.
    std::uint64_t end() const { return start_ + filled_; }
    std::uint64_t written_end() const { return written_end_; }

    // True once the file system refused a direct write (EINVAL), which then went through the
    // page cache. A file system may refuse some (a write cut short at a file size limit leaves
    // an unaligned rest) or all of them although it took the flag.
    bool refused() const { return refused_; }

  private:
    struct FreeBuffer {
        void operator()(std::uint8_t* buffer) const;
    };

    std::size_t align_down(std::size_t at) const { return at & ~(alignment_ - 1); }
    // Writes buffer bytes [from the block holding written_end, `to`) to the file.
    bool write_out(const FileDescriptor& file, std::size_t to);
    // Writes the full buffer and starts the next one.
    bool write_full(const FileDescriptor& file);
    void roll_back(std::uint64_t old_start, std::uint64_t old_end, std::uint64_t old_written_end);

    std::size_t alignment_;
    std::unique_ptr<std::uint8_t, FreeBuffer> buffer_;
    std::uint64_t start_ = 0;  // the file offset of the buffer's first byte: aligned
    std::size_t filled_ = 0;
    std::uint64_t written_end_ = 0;
    // The content of the block holding the end before an append that may start a new buffer,
    // put back if the append fails.
    std::vector<std::uint8_t> head_;
    bool refused_ = false;
};

}  // namespace acq
