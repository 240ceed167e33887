// An acquisition: a directory holding metadata.yml, chunk files 0.bin/0.idx, 1.bin/1.idx, ...
// and optional auxiliary files. The handle owns only the path; every call goes to the file
// system, so readers and the one writer share the directory without locks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "acq/storage/errors.hpp"
#include "acq/storage/metadata.hpp"
#include "acq/storage/misc_data.hpp"

namespace acq {

inline constexpr const char* kMetadataFileName = "metadata.yml";

class Acquisition {
  public:
    // Makes the directory `path` (not its parents) and writes metadata.yml into it.
    // AlreadyExists when the directory exists (it is left untouched), InvalidPath when it cannot
    // be made, InvalidMetadata when the metadata cannot be serialised, CreationError when
    // metadata.yml cannot be written (the new directory stays).
    static std::expected<Acquisition, AcquisitionError> create(const std::filesystem::path& path,
                                                               const Metadata& metadata);

    // A handle for `path` if it is an acquisition (see is_acquisition), else InvalidPath.
    static std::expected<Acquisition, AcquisitionError> open(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }

    // The last path component.
    std::string name() const;

    // The whole text of metadata.yml; AccessError("failed to read metadata") when unreadable.
    std::expected<std::string, AcquisitionError> metadata_str() const;

    // metadata.yml parsed; InvalidFormat when unreadable, Serialization when not valid.
    std::expected<Metadata, MetadataError> metadata() const;

    // NoSuchMiscData when the file is absent, AccessError(os error text) on other failures.
    std::expected<MiscData, AcquisitionError> misc_data(MiscDataKind kind) const;

    // Creates or replaces the file of `data.kind`; WriteError on failure.
    std::expected<void, AcquisitionError> set_misc_data(const MiscData& data) const;

    // The raw bytes of event `index`, counted over the whole chunk sequence from 0.
    std::expected<std::vector<std::uint8_t>, AcquisitionError> get(std::uint64_t index) const;

    // The number of events in the chunk sequence.
    std::expected<std::uint64_t, AcquisitionError> len() const;

    // The number of chunks 0, 1, 2, ... whose two files open for reading; stops at a gap.
    std::uint64_t chunk_count() const;

    // Bytes of all files below the directory; AccessError("failed to read acquisition").
    std::expected<std::uint64_t, AcquisitionError> total_size() const;

    // Renames the directory (one rename, no copy) and points the handle at `destination`.
    // InvalidPath when the handle is no acquisition or the destination cannot be a directory
    // name (missing parent, name too long, inside the source), AlreadyExists when the
    // destination is taken, Unknown otherwise; the handle is unchanged on failure.
    std::expected<void, AcquisitionError> move_to(const std::filesystem::path& destination);

  private:
    explicit Acquisition(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

// True when `path` is a directory containing an entry named metadata.yml (of any type).
bool is_acquisition(const std::filesystem::path& path);

// Every direct entry of `root` that opens as an acquisition, in directory listing order.
// An unreadable root gives an empty list; unreadable entries are skipped.
std::vector<Acquisition> list_acquisitions(const std::filesystem::path& root);

// The recursive size in bytes of the files below `directory` (symbolic links not followed),
// or the first error met.
std::expected<std::uint64_t, std::error_code> dir_size(const std::filesystem::path& directory);

}  // namespace acq
