#include "acq/storage/event_cursor.hpp"

#include <algorithm>

namespace acq {
namespace {

std::unexpected<AcquisitionError> fail(AcquisitionError::Kind kind) {
    return std::unexpected(AcquisitionError(kind));
}

}  // namespace

EventCursor::EventCursor(std::filesystem::path directory, std::shared_ptr<ChunkStarts> known)
    : directory_(std::move(directory)), known_(std::move(known)) {
    stamp_ = settled_stamp(directory_);
    chunk_starts_ = known_->load(stamp_);
}

bool EventCursor::open(std::uint64_t chunk) {
    if (chunk_ && open_chunk_ == chunk)
        return true;
    chunk_.reset();
    entries_.clear();
    buffer_.clear();
    last_local_ = UINT64_MAX;
    auto opened = ReadChunkFile::open_with_index(directory_, chunk);
    if (!opened)
        return false;
    chunk_.emplace(std::move(*opened));
    open_chunk_ = chunk;
    return true;
}

std::expected<std::optional<std::uint64_t>, AcquisitionError> EventCursor::finish_open_chunk() {
    auto next = ReadChunkFile::open_with_index(directory_, open_chunk_ + 1);
    if (!next)
        return std::nullopt;
    // The writer finishes a chunk before it makes the next one, so counted now, after the next
    // one was seen, the open chunk's count is final.
    auto count = chunk_->event_count();
    if (!count)
        return std::unexpected(count.error());
    const std::uint64_t start = chunk_starts_[open_chunk_];
    chunk_starts_.resize(open_chunk_ + 1);
    chunk_starts_.push_back(start + *count);
    if (known_)
        known_->store(stamp_, chunk_starts_);
    chunk_.emplace(std::move(*next));
    ++open_chunk_;
    entries_.clear();
    buffer_.clear();
    last_local_ = UINT64_MAX;
    return *count;
}

EventCursor::Found EventCursor::entry(std::uint64_t local, IndexEntry& out) {
    if (local < entries_first_ || local - entries_first_ >= entries_.size()) {
        // Entries from `local` on, as many of the batch as the index file holds now; a single
        // one unless events are read in order.
        auto read = chunk_->entries(local, local == last_local_ + 1 ? kIndexBatch : 1);
        if (!read)
            return Found::Failed;
        entries_ = std::move(*read);
        entries_first_ = local;
        if (entries_.empty())
            return Found::Beyond;
    }
    out = entries_[local - entries_first_];
    return Found::Event;
}

std::expected<std::span<const std::uint8_t>, AcquisitionError> EventCursor::event_bytes(
    std::uint64_t local, const IndexEntry& event) {
    const std::uint64_t end = event.end();
    const bool buffered = event.offset >= buffer_offset_ && end <= buffer_offset_ + buffer_.size();
    if (!buffered) {
        // In order: also take the following events the cached entries name, which are final.
        std::uint64_t until = end;
        if (local == last_local_ + 1) {
            for (std::size_t k = local - entries_first_; k < entries_.size(); ++k) {
                std::uint64_t next_end = entries_[k].end();
                if (entries_[k].offset < event.offset || next_end - event.offset > kReadAhead)
                    break;
                until = std::max(until, next_end);
            }
        }
        // A length read from the index is checked against the file, and against the reader's
        // bound, before it is allocated; an empty event past the end is checked too, as
        // reading it would not show it.
        static_assert(kMaxReadEventSize > kReadAhead, "a longer event is always checked");
        if (until - event.offset > kReadAhead || event.length == 0) {
            auto size = chunk_->data_size();
            if (!size)
                return std::unexpected(size.error());
            if (*size < end)
                return std::unexpected(chunk_->entry_past_end(local, event));
            if (event.length > kMaxReadEventSize)
                return std::unexpected(chunk_->entry_too_long(local, event));
        }
        buffer_.resize(until - event.offset);
        auto got = chunk_->read_data(event.offset, buffer_);
        if (!got) {
            buffer_.clear();
            return std::unexpected(got.error());
        }
        buffer_.resize(*got);
        buffer_offset_ = event.offset;
        if (end > buffer_offset_ + buffer_.size())  // the data file is too short for the entry
            return std::unexpected(chunk_->entry_past_end(local, event));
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
        return fail(AcquisitionError::Kind::IndexOutOfBounds);
    for (;;) {
        const std::uint64_t start = chunk_starts_[chunk];
        IndexEntry event{};
        switch (entry(index - start, event)) {
            case Found::Failed:
                return fail(AcquisitionError::Kind::InvalidPath);
            case Found::Event:
                return event_bytes(index - start, event);
            case Found::Beyond:
                break;
        }
        // Beyond this chunk: the next one, if it exists, starts right after it.
        auto count = chunk_->event_count();
        if (!count)
            return std::unexpected(count.error());
        if (index - start < *count)
            continue;  // the writer appended the event meanwhile
        auto finished = finish_open_chunk();
        if (!finished)
            return std::unexpected(finished.error());
        if (!*finished)
            return fail(AcquisitionError::Kind::IndexOutOfBounds);
        // The finished chunk's final count may still hold the event.
        chunk = index < chunk_starts_[open_chunk_] ? open_chunk_ - 1 : open_chunk_;
        if (!open(chunk))
            return fail(AcquisitionError::Kind::IndexOutOfBounds);
    }
}

std::expected<std::uint64_t, AcquisitionError> EventCursor::count() {
    if (!open(chunk_starts_.size() - 1)) {
        if (chunk_starts_.size() == 1)
            return 0;
        // A known chunk is gone: learn the starts again from the first chunk.
        chunk_starts_.assign(1, 0);
        return count();
    }
    for (;;) {
        auto finished = finish_open_chunk();
        if (!finished)
            return std::unexpected(finished.error());
        if (*finished)
            continue;
        // The open chunk is the last one: its index as it is now.
        auto events = chunk_->event_count();
        if (!events)
            return std::unexpected(events.error());
        return chunk_starts_[open_chunk_] + *events;
    }
}

}  // namespace acq
