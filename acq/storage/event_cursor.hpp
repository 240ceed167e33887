// Reads raw events of one acquisition by number, keeping the current chunk open between calls
// and reading ahead when events are read in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "acq/storage/chunk_file.hpp"
#include "acq/storage/chunk_starts.hpp"
#include "acq/storage/errors.hpp"

namespace acq {

// Gives the same results as acq::Acquisition::get, with far fewer system calls: while events
// are read in order, index entries are read 1024 at a time and the bytes of the following
// indexed events come with the same read (up to 1 MiB). Only bytes that index entries already
// name are kept, and those never change, so events appended by a writer are seen as soon as
// their entries are in the index file. Where later chunks start is learned on the way; a
// chunk's start is recorded once the chunk opens, when the writer has finished the chunk before
// it. Memory stays bounded by the read-ahead (or one event). Used by one thread at a time.
// Cursors given the same ChunkStarts share what they learn of where chunks start, so a new cursor
// goes straight to the chunk of the event it is asked for (see chunk_starts.hpp for when the
// shared starts are trusted).
class EventCursor {
  public:
    explicit EventCursor(std::filesystem::path directory) : directory_(std::move(directory)) {}
    EventCursor(std::filesystem::path directory, std::shared_ptr<ChunkStarts> known);

    // The raw bytes of event `index`, counted over the chunk sequence from 0.
    // IndexOutOfBounds beyond the last event, CorruptChunk when the data file is too short for
    // the event's entry or the event is longer than kMaxReadEventSize, InvalidPath when a file
    // cannot be read.
    std::expected<std::vector<std::uint8_t>, AcquisitionError> get(std::uint64_t index);

    // The same bytes without a copy: a view into the cursor's buffer, valid until the next call.
    std::expected<std::span<const std::uint8_t>, AcquisitionError> view(std::uint64_t index);

    // The number of events in the chunk sequence, as acq::Acquisition::len counts them. Only the
    // chunks from the last one whose start is known are opened, so the cost does not grow with
    // the number of chunks; the last chunk's index is read afresh, so events a writer appends
    // are counted.
    std::expected<std::uint64_t, AcquisitionError> count();

  private:
    static constexpr std::size_t kIndexBatch = 1024;  // entries per index read
    static constexpr std::size_t kReadAhead = 1 << 20;

    enum class Found { Event, Beyond, Failed };

    // Makes chunk `chunk` the open one; false when either file cannot be opened.
    bool open(std::uint64_t chunk);
    // When the chunk after the open one exists: records where it starts, makes it the open one
    // and gives the finished chunk's event count; nothing when it does not exist.
    std::expected<std::optional<std::uint64_t>, AcquisitionError> finish_open_chunk();
    // The entry of event `local` of the open chunk, reading a batch of entries if needed.
    Found entry(std::uint64_t local, IndexEntry& out);
    // The bytes of `event` (local number `local`), read into the buffer if needed.
    std::expected<std::span<const std::uint8_t>, AcquisitionError> event_bytes(
        std::uint64_t local, const IndexEntry& event);

    std::filesystem::path directory_;
    std::vector<std::uint64_t> chunk_starts_{0};  // first event number of chunk k
    std::shared_ptr<ChunkStarts> known_;          // shared with other cursors, or none
    std::optional<DirectoryStamp> stamp_;         // the directory's when this cursor began
    std::optional<ReadChunkFile> chunk_;          // the open chunk
    std::uint64_t open_chunk_ = 0;
    // Index entries [entries_first_, entries_first_ + entries_.size()) of the open chunk.
    std::uint64_t entries_first_ = 0;
    std::vector<IndexEntry> entries_;
    // Data file bytes [buffer_offset_, buffer_offset_ + buffer_.size()) of the open chunk.
    std::uint64_t buffer_offset_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t last_local_ = UINT64_MAX;  // the event read last, to detect reading in order
};

}  // namespace acq
