#include "acq/storage/event_cursor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "acq/storage/chunk_file.hpp"
#include "acq/storage/regular_file.hpp"

namespace acq {
namespace {

using Kind = AcquisitionError::Kind;

std::unexpected<AcquisitionError> fail(Kind kind) {
    return std::unexpected(AcquisitionError(kind));
}

// An invalid descriptor when the file does not open as a regular file.
FileDescriptor open_read_only(const std::filesystem::path& path) {
    auto file = open_regular_file(path);
    return file ? std::move(*file) : FileDescriptor();
}

// Reads up to `size` bytes at `offset`, fewer only at the end of the file; -1 on an error.
std::int64_t read_at(const FileDescriptor& file, std::uint8_t* out, std::size_t size,
                     std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got =
            ::pread(file.get(), out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

std::uint32_t read_u32le(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::expected<std::uint64_t, AcquisitionError> file_size(const FileDescriptor& file) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return fail(Kind::InvalidPath);
    return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

bool EventCursor::open(std::uint64_t chunk) {
    if (is_open_ && open_chunk_ == chunk)
        return true;
    is_open_ = false;
    entries_.clear();
    buffer_.clear();
    last_local_ = UINT64_MAX;
    data_ = open_read_only(chunk_data_path(directory_, chunk));
    index_ = open_read_only(chunk_index_path(directory_, chunk));
    if (!data_.valid() || !index_.valid())
        return false;
    is_open_ = true;
    open_chunk_ = chunk;
    return true;
}

std::expected<std::uint64_t, AcquisitionError> EventCursor::event_count() const {
    auto size = file_size(index_);
    if (!size)
        return std::unexpected(size.error());
    return *size / kIndexEntrySize;
}

std::expected<std::uint64_t, AcquisitionError> EventCursor::data_size() const {
    return file_size(data_);
}

EventCursor::Found EventCursor::entry(std::uint64_t local, Entry& out) {
    if (local < entries_first_ || local - entries_first_ >= entries_.size()) {
        // Entries from `local` on, as many of the batch as the index file holds now; a single
        // one unless events are read in order.
        std::uint8_t raw[kIndexBatch * kIndexEntrySize];
        std::size_t wanted = local == last_local_ + 1 ? sizeof raw : kIndexEntrySize;
        std::int64_t got = read_at(index_, raw, wanted, local * kIndexEntrySize);
        if (got < 0)
            return Found::Failed;
        entries_.clear();
        entries_first_ = local;
        for (std::size_t k = 0; k + kIndexEntrySize <= static_cast<std::size_t>(got);
             k += kIndexEntrySize)
            entries_.push_back(
                {read_u32le(raw + k) /*offset*/, read_u32le(raw + k + 4) /*length*/});
        if (entries_.empty())
            return Found::Beyond;
    }
    out = entries_[local - entries_first_];
    return Found::Event;
}

std::expected<std::span<const std::uint8_t>, AcquisitionError> EventCursor::event_bytes(
    std::uint64_t local, const Entry& event) {
    const std::uint64_t end = event.offset + event.length;
    const bool buffered = event.offset >= buffer_offset_ && end <= buffer_offset_ + buffer_.size();
    if (!buffered) {
        // In order: also take the following events the cached entries name, which are final.
        std::uint64_t until = end;
        if (local == last_local_ + 1) {
            for (std::size_t k = local - entries_first_; k < entries_.size(); ++k) {
                std::uint64_t next_end = entries_[k].offset + entries_[k].length;
                if (entries_[k].offset < event.offset || next_end - event.offset > kReadAhead)
                    break;
                until = std::max(until, next_end);
            }
        }
        // A length read from the index is checked against the file before it is allocated.
        if (until - event.offset > kReadAhead) {
            auto size = data_size();
            if (!size)
                return std::unexpected(size.error());
            if (*size < end)
                return fail(Kind::IndexOutOfBounds);
        }
        buffer_.resize(until - event.offset);
        std::int64_t got = read_at(data_, buffer_.data(), buffer_.size(), event.offset);
        if (got < 0) {
            buffer_.clear();
            return fail(Kind::InvalidPath);
        }
        buffer_.resize(static_cast<std::size_t>(got));
        buffer_offset_ = event.offset;
        if (end > buffer_offset_ + buffer_.size())
            return fail(Kind::IndexOutOfBounds);  // the data file is too short for the entry
    }
    last_local_ = local;
    return std::span<const std::uint8_t>(buffer_.data() + (event.offset - buffer_offset_),
                                         event.length);
}

std::expected<std::vector<std::uint8_t>, AcquisitionError> EventCursor::get(std::uint64_t index) {
    auto bytes = view(index);
    if (!bytes)
        return std::unexpected(bytes.error());
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::expected<std::span<const std::uint8_t>, AcquisitionError> EventCursor::view(
    std::uint64_t index) {
    // The last known chunk that starts at or before the index.
    auto after = std::upper_bound(chunk_starts_.begin(), chunk_starts_.end(), index);
    auto chunk = static_cast<std::uint64_t>(after - chunk_starts_.begin()) - 1;
    if (!open(chunk))
        return fail(Kind::IndexOutOfBounds);
    for (;;) {
        const std::uint64_t start = chunk_starts_[chunk];
        Entry event{};
        switch (entry(index - start, event)) {
            case Found::Failed:
                return fail(Kind::InvalidPath);
            case Found::Event:
                return event_bytes(index - start, event);
            case Found::Beyond:
                break;
        }
        // Beyond this chunk: the next one, if it exists, starts right after it.
        auto count = event_count();
        if (!count)
            return std::unexpected(count.error());
        if (index - start < *count)
            continue;  // the writer appended the event meanwhile
        ++chunk;
        if (!open(chunk))
            return fail(Kind::IndexOutOfBounds);
        chunk_starts_.resize(chunk);
        chunk_starts_.push_back(start + *count);
    }
}

}  // namespace acq
