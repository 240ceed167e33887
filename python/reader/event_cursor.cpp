#include "reader/event_cursor.hpp"

#include <algorithm>

namespace reader {

using acq::AcquisitionError;

bool EventCursor::open(std::uint64_t chunk) {
    if (file_ && open_chunk_ == chunk)
        return true;
    file_.reset();
    auto file = acq::ReadChunkFile::open_with_index(directory_, chunk);
    if (!file)
        return false;
    file_ = std::move(*file);
    open_chunk_ = chunk;
    return true;
}

std::expected<std::vector<std::uint8_t>, AcquisitionError> EventCursor::get(std::uint64_t index) {
    // The last known chunk that starts at or before the index.
    auto after = std::upper_bound(chunk_starts_.begin(), chunk_starts_.end(), index);
    auto chunk = static_cast<std::uint64_t>(after - chunk_starts_.begin()) - 1;
    if (!open(chunk))
        return std::unexpected(AcquisitionError(AcquisitionError::Kind::IndexOutOfBounds));
    for (;;) {
        std::uint64_t start = chunk_starts_[chunk];
        // Most calls land in the open chunk: read first, count only when that fails.
        auto event = file_->get(index - start);
        if (event || event.error() != AcquisitionError::Kind::IndexOutOfBounds)
            return event;
        auto count = file_->event_count();
        if (!count)
            return std::unexpected(count.error());
        if (index - start < *count)
            return event;  // listed in the index, but the data file is too short
        // Beyond this chunk: the next one, if it exists, starts right after it.
        ++chunk;
        if (!open(chunk))
            return std::unexpected(AcquisitionError(AcquisitionError::Kind::IndexOutOfBounds));
        chunk_starts_.resize(chunk);
        chunk_starts_.push_back(start + *count);
    }
}

}  // namespace reader
