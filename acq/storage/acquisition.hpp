// An acquisition: a directory holding metadata.yml, chunk files 0.bin/0.idx, 1.bin/1.idx, ...
// and optional auxiliary files. Every call goes to the file system, so readers and the one
// writer share the directory without locks.
// A handle is either opened by a path, as the reader's users give it, or by a name below the
// server's output directory (acquisition_root.hpp), where the directory and every file in it
// are reached beneath the held root and never outside it. A pinned handle holds its directory
// open instead of finding it again on every call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "acq/storage/acquisition_root.hpp"
#include "acq/storage/directory_handle.hpp"
#include "acq/storage/errors.hpp"
#include "acq/storage/metadata.hpp"
#include "acq/storage/misc_data.hpp"

namespace acq {

inline constexpr const char* kMetadataFileName = "metadata.yml";
// The server's account of the recording, kept while the acquisition is its output.
inline constexpr const char* kRecordFileName = "record.json";
// The longest record.json read: a record the server writes stays far below.
inline constexpr std::uint64_t kMaxRecordSize = std::uint64_t{64} << 20;

class Acquisition {
  public:
    // Makes the directory `path` (not its parents) and writes metadata.yml into it.
    // AlreadyExists when the directory exists (it is left untouched), InvalidPath when it cannot
    // be made, InvalidMetadata when the metadata cannot be serialised, CreationError when
    // metadata.yml cannot be written (the new directory stays).
    static std::expected<Acquisition, AcquisitionError> create(const std::filesystem::path& path,
                                                               const Metadata& metadata);

    // The same below `root`: `name` is a relative name with no "." or ".." component
    // (acquisition_names.hpp). The directory appears complete or not at all: it is prepared
    // under a temporary name beside it and renamed into place, and a failure leaves nothing.
    static std::expected<Acquisition, AcquisitionError> create(
        std::shared_ptr<const AcquisitionRoot> root, const std::filesystem::path& name,
        const Metadata& metadata);

    // A handle for `path` if it is an acquisition (see is_acquisition), else InvalidPath.
    static std::expected<Acquisition, AcquisitionError> open(const std::filesystem::path& path);

    // The same for `name` below `root`.
    static std::expected<Acquisition, AcquisitionError> open(
        std::shared_ptr<const AcquisitionRoot> root, const std::filesystem::path& name);

    // The path the acquisition is known by (below the root: the root's path joined with the
    // name): for messages and answers.
    std::filesystem::path path() const;

    // The acquisition's directory as it is found now (the pinned one for a pinned handle).
    std::expected<DirectoryHandle, int> directory() const;

    // A copy that holds the directory found now and uses it from then on. InvalidPath when
    // there is no acquisition there any more.
    std::expected<Acquisition, AcquisitionError> pinned() const;

    // For a pinned handle below a root: true while its directory still lies at its name
    // (followed through moves made by move_to); false once it was deleted, or moved or
    // replaced outside the server. Other handles: true while the directory is found.
    bool in_place() const;

    // The last path component.
    std::string name() const;

    // The whole text of metadata.yml; AccessError("failed to read metadata") when unreadable.
    std::expected<std::string, AcquisitionError> metadata_str() const;

    // The text of record.json; none when the acquisition has none (recorded before records
    // existed, or never recorded into). AccessError when it cannot be read or is longer than
    // kMaxRecordSize.
    std::expected<std::optional<std::string>, AcquisitionError> record_str() const;

    // Replaces record.json with `text` atomically and durably: written to a new file, synced,
    // renamed into place, and the directory synced. WriteError on failure (the old record stays).
    std::expected<void, AcquisitionError> set_record(std::string_view text) const;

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

    // Renames the directory (one rename, no copy) and points the handle at `destination`: a
    // path, or for a handle below a root a name below it (and every copy of the handle
    // follows). InvalidPath when the handle is no acquisition or the destination cannot be a
    // directory name (missing parent, name too long, inside the source), AlreadyExists when
    // the destination is taken, Unknown otherwise; the handle is unchanged on failure.
    std::expected<void, AcquisitionError> move_to(const std::filesystem::path& destination);

  private:
    explicit Acquisition(std::filesystem::path path) : path_(std::move(path)) {}
    Acquisition(std::shared_ptr<const AcquisitionRoot> root, std::shared_ptr<FollowedName> name)
        : root_(std::move(root)), name_(std::move(name)) {}

    // The directory found from the path or the root, pinned or not.
    std::expected<DirectoryHandle, int> locate() const;
    std::expected<std::string, int> read(std::string_view file) const;

    std::filesystem::path path_;                   // opened by path
    std::shared_ptr<const AcquisitionRoot> root_;  // opened below a root: the root ...
    std::shared_ptr<FollowedName> name_;           // ... and the name below it
    std::optional<DirectoryHandle> pinned_;
};

// True when `path` is a directory containing an entry named metadata.yml (of any type).
bool is_acquisition(const std::filesystem::path& path);
bool is_acquisition(const DirectoryHandle& directory);

// Every direct entry of `root` that opens as an acquisition, in directory listing order.
// An unreadable root gives an empty list; unreadable entries are skipped, and so are
// acquisitions still being created.
std::vector<Acquisition> list_acquisitions(const std::filesystem::path& root);
std::vector<Acquisition> list_acquisitions(std::shared_ptr<const AcquisitionRoot> root);

// True for the names under which acquisitions and auxiliary files are prepared before they
// are renamed into place.
bool is_temporary_name(std::string_view name);

// The recursive size in bytes of the files below `directory` (symbolic links not followed),
// or the first error met.
std::expected<std::uint64_t, std::error_code> dir_size(const std::filesystem::path& directory);
std::expected<std::uint64_t, std::error_code> dir_size(const DirectoryHandle& directory);

}  // namespace acq
