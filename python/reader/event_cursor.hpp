// Reads raw events of one acquisition by number, keeping the current chunk open between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "acq/storage/chunk_file.hpp"
#include "acq/storage/errors.hpp"

namespace reader {

// Gives the same results as acq::Acquisition::get, but reading events in order costs one index
// and one data read per event instead of opening the chunk files for every event. Event
// numbers where later chunks start are learned on the way and kept; a chunk's start is only
// recorded once the chunk opens, when the writer has finished the chunk before it, so events
// appended to the last chunk stay visible. Used by one thread at a time.
class EventCursor {
  public:
    explicit EventCursor(std::filesystem::path directory) : directory_(std::move(directory)) {}

    // The raw bytes of event `index`, counted over the chunk sequence from 0.
    // IndexOutOfBounds beyond the last event, InvalidPath when a file cannot be read.
    std::expected<std::vector<std::uint8_t>, acq::AcquisitionError> get(std::uint64_t index);

  private:
    // Makes chunk `chunk` the open one; false when its files cannot be opened.
    bool open(std::uint64_t chunk);

    std::filesystem::path directory_;
    std::vector<std::uint64_t> chunk_starts_{0};  // first event number of chunk k
    std::optional<acq::ReadChunkFile> file_;
    std::uint64_t open_chunk_ = 0;
};

}  // namespace reader
