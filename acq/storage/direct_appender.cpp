#include "acq/storage/direct_appender.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "acq/storage/file_io.hpp"

namespace acq {

void DirectAppender::FreeBuffer::operator()(std::uint8_t* buffer) const {
    std::free(buffer);
}

DirectAppender::DirectAppender(std::size_t alignment)
    : alignment_(alignment),
      buffer_(static_cast<std::uint8_t*>(std::aligned_alloc(alignment, kBufferSize))) {
    if (!buffer_)
        throw std::bad_alloc();
    head_.reserve(alignment);
}

bool DirectAppender::append(const FileDescriptor& file,
                            std::span<const std::span<const std::uint8_t>> pieces,
                            std::uint64_t length) {
    const std::uint64_t old_start = start_, old_end = end(), old_written_end = written_end_;
    if (length >= kBufferSize - filled_)
        head_.assign(buffer_.get() + align_down(filled_), buffer_.get() + filled_);
    for (auto piece : pieces) {
        while (!piece.empty()) {
            const std::size_t step = std::min(piece.size(), kBufferSize - filled_);
            std::copy_n(piece.data(), step, buffer_.get() + filled_);
            filled_ += step;
            piece = piece.subspan(step);
            if (filled_ == kBufferSize && !write_full(file)) {
                roll_back(old_start, old_end, old_written_end);
                return false;
            }
        }
    }
    const std::size_t whole = align_down(filled_);
    const std::size_t waiting = whole - std::min(whole, align_down(written_end_ - start_));
    if (waiting >= kWriteAtLeast && !write_out(file, whole)) {
        roll_back(old_start, old_end, old_written_end);
        return false;
    }
    return true;
}

bool DirectAppender::flush(const FileDescriptor& file) {
    if (written_end_ == end())
        return true;
    const std::size_t padded = align_down(filled_ + alignment_ - 1);
    std::fill(buffer_.get() + filled_, buffer_.get() + padded, std::uint8_t{0});
    if (!write_out(file, padded))
        return false;
    written_end_ = end();
    return true;
}

bool DirectAppender::write_out(const FileDescriptor& file, std::size_t to) {
    const std::size_t from = align_down(written_end_ - start_);
    if (to <= from)
        return true;
    const std::span<const std::uint8_t> bytes(buffer_.get() + from, to - from);
    if (!write_all_at(file, bytes, {}, start_ + from)) {
        if (errno != EINVAL || !set_direct_io(file, false))
            return false;
        refused_ = true;
        const bool written = write_all_at(file, bytes, {}, start_ + from).has_value();
        const int error = errno;
        (void)set_direct_io(file, true);
        errno = error;
        if (!written)
            return false;
    }
    written_end_ = std::max(written_end_, start_ + std::min(to, filled_));
    return true;
}

bool DirectAppender::write_full(const FileDescriptor& file) {
    if (!write_out(file, kBufferSize))
        return false;
    start_ += kBufferSize;
    filled_ = 0;
    written_end_ = start_;
    return true;
}

// Back to the content as it was: after a full buffer went out, the buffer starts again at the
// block that held the old end, with that block's old bytes.
void DirectAppender::roll_back(std::uint64_t old_start, std::uint64_t old_end,
                               std::uint64_t old_written_end) {
    const int error = errno;
    if (start_ == old_start) {
        filled_ = old_end - start_;
        written_end_ = old_written_end;
    } else {
        start_ = old_end & ~std::uint64_t{alignment_ - 1};
        std::copy(head_.begin(), head_.end(), buffer_.get());
        filled_ = head_.size();
        written_end_ = old_end;  // a full buffer holding it went out before the failure
    }
    errno = error;
}

}  // namespace acq
