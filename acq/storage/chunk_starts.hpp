// Where the chunks of one acquisition start, kept between reads so that finding event i costs the
// same wherever it lies, instead of a walk over every chunk before it.
//
// A chunk's start is final once the next chunk exists: the writer finishes a chunk before it
// opens the next. Chunk files appear, are replaced or disappear only through the directory, which
// changes the directory's modification or change time; the starts are therefore kept under the
// directory's stamp and used only while the directory still carries it. A stamp whose time lies
// within kStampSettling of the moment it was taken is not trusted: a change in the same clock
// tick would leave the times as they were. No file is held open.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace acq {

// The directory's identity and the last time its entries changed.
struct DirectoryStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    bool operator==(const DirectoryStamp&) const = default;
};

// Coarse file-system clocks and timestamps of a few file systems step by up to 2 s.
inline constexpr std::chrono::seconds kStampSettling{2};

// The stamp of `directory` now, if its last change is older than kStampSettling; nothing when
// the directory cannot be read or changed too recently to tell a later change apart.
std::optional<DirectoryStamp> settled_stamp(const std::filesystem::path& directory);

// Shared by the readers of one acquisition; safe to use from several threads.
class ChunkStarts {
  public:
    // The first event number of chunks 0, 1, ... as learned under `stamp`; {0} (chunk 0 starts
    // at event 0, nothing more known) when the stamp differs or is unknown.
    std::vector<std::uint64_t> load(const std::optional<DirectoryStamp>& stamp) const;

    // Keeps `starts`, learned from a directory that carried `stamp` when reading began, when
    // they tell more than what is kept.
    void store(const std::optional<DirectoryStamp>& stamp,
               const std::vector<std::uint64_t>& starts);

  private:
    mutable std::mutex mutex_;
    std::optional<DirectoryStamp> stamp_;
    std::vector<std::uint64_t> starts_{0};
};

}  // namespace acq
