/*
 * Stores acquisitions on disk: directories recognised by their metadata file, which also hold the
 * record, misc data and numbered chunk files. An acquisition is addressed either by a plain path
 * or by a name below a shared root; locate() resolves that address anew, while directory() prefers
 * the handle kept by a pinned copy. Reads and writes start from the handle directory() returns and
 * work on names relative to it. New content is prepared under a temporary name and renamed into
 * place, so the listings and size walks leave such names out. Event access has no index over
 * chunks: it opens them from number 0 upwards until one does not open.
 */
#include "acq/storage/acquisition.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "acq/storage/chunk_file.hpp"
#include "acq/storage/file_descriptor.hpp"
#include "acq/storage/file_io.hpp"
#include "acq/storage/os_error.hpp"
#include "acq/storage/regular_file.hpp"
#include "logging/log.hpp"

namespace acq {
namespace {

namespace fs = std::filesystem;
using Kind = AcquisitionError::Kind;

constexpr const char* kTarget = "veskacq::acquisition";

// Returns the error already wrapped in std::unexpected, so functions with different value types
// can all end with `return fail(...)`.
std::unexpected<AcquisitionError> fail(Kind kind, std::string detail = {}) {
    return std::unexpected(AcquisitionError(kind, std::move(detail)));
}

// A path in quoted, escaped form for log messages.
std::string quoted(const fs::path& path) {
    // The `?` format adds the quotes and escapes control characters, so a path containing a
    // newline still takes one log line.
    return fmt::format("{:?}", path.string());
}

// is_temporary_name() tests for exactly these two prefixes. A further prefix must be added there
// too, or unfinished entries would turn up in listings and sizes.
constexpr std::string_view kCreatingPrefix = ".creating-";
constexpr std::string_view kWritingPrefix = ".writing-";

// A fresh name for a file or directory being prepared: `prefix` and 16 random hex digits.
std::string temporary_name(std::string_view prefix) {
    // One generator per thread, seeded on the thread's first call, so no lock is needed.
    thread_local std::mt19937_64 random{std::random_device{}()};
    // Zero padding keeps the length fixed: the value 0xab gives fourteen zeros and then "ab".
    return fmt::format("{}{:016x}", prefix, random());
}

// The whole content of the regular file `name` in `directory`, or the errno of the first failure.
std::expected<std::string, int> read_file(const DirectoryHandle& directory, const fs::path& name) {
    auto file = open_regular_file(directory, name);
    if (!file)
        return std::unexpected(file.error());
    return read_to_end(*file);
}

// Writes `bytes` to the new file `name` in `directory` and makes them durable; the errno of the
// first failure (the file may then exist, partly written).
std::expected<void, int> write_new_file(const DirectoryHandle& directory, const fs::path& name,
                                        std::span<const std::uint8_t> bytes) {
    // O_EXCL makes an existing entry, even a symbolic link, fail with EEXIST instead of being
    // overwritten. The process umask reduces the mode 0666.
    auto file = directory.open_file(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!file)
        return std::unexpected(file.error());
    if (auto written = write_all(*file, bytes); !written)
        return written;
    // The data must reach the disk before the caller renames the file or its directory; otherwise
    // a power cut could leave the final name with empty or partial content.
    if (::fsync(file->get()) != 0)
        return std::unexpected(errno);
    // Closing reports write-back failures of some file systems.
    if (::close(file->release()) != 0)
        return std::unexpected(errno);
    return {};
}

// Makes the entries of `directory` durable: a rename or a new file in it survives a power cut
// only once it was synced.
std::expected<void, int> sync_directory(const DirectoryHandle& directory) {
    // fsync needs a descriptor of the directory itself, so it is opened through its own "." entry.
    auto self = directory.open_file(".", O_RDONLY | O_DIRECTORY);
    if (!self)
        return std::unexpected(self.error());
    if (::fsync(self->get()) != 0)
        return std::unexpected(errno);
    return {};
}

// Replaces (or creates) `name` in `directory` with `bytes` in one rename: readers see the old
// content or the new, never a part, and a failure leaves the old content as it was. What is in
// place must be a regular file (or a symbolic link, which is replaced, not followed): anything
// else is refused and left as it was, as when reading.
std::expected<void, int> replace_file(const DirectoryHandle& directory, const fs::path& name,
                                      std::span<const std::uint8_t> bytes) {
    // A failed status, such as ENOENT for a name not yet in use, is no error here: the replacement
    // goes on and creates the file.
    if (auto existing = directory.status(name); existing) {
        // Directories get their own errno, so the error can be told from that for a pipe, socket
        // or device.
        if (S_ISDIR(existing->st_mode))
            return std::unexpected(EISDIR);
        if (!S_ISREG(existing->st_mode) && !S_ISLNK(existing->st_mode))
            return std::unexpected(EINVAL);
    }
    // The temporary file lies in the same directory as the target, because a rename cannot cross
    // file systems.
    const std::string temporary = temporary_name(kWritingPrefix);
    auto written = write_new_file(directory, temporary, bytes);
    // Renaming happens only after writing, syncing and closing succeeded. `written` then carries
    // the errno of whichever step failed first to the shared clean-up below.
    if (written)
        written = directory.rename(temporary, name, true);
    if (!written) {
        (void)directory.remove(temporary);
        return written;
    }
    return sync_directory(directory);
}

// Renames without replacing anything at `to`, not even an empty directory; 0 or the errno.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    // With RENAME_NOREPLACE the kernel does the test and the rename as one step and reports EEXIST
    // if `to` is taken.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL has two meanings: the file system lacks the flag, or `to` lies inside `from`. In the
    // second case the plain rename below fails with EINVAL again, so the caller still learns of
    // it.
    if (errno != EINVAL)
        return errno;
    // File systems without the flag: test, then rename.
    std::error_code error;
    // The test is needed because a plain rename replaces an empty directory. symlink_status does
    // not follow links, so a dangling symbolic link counts as taken.
    if (fs::exists(fs::symlink_status(to, error)))
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Rename failures that lie in the destination named by the caller: a missing or non-directory
// parent, a name too long, a destination inside the source itself or leading out of the root.
bool is_unusable_destination(int error) {
    return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == EINVAL ||
           error == EXDEV;
}

// Failures to make a directory that lie in the storage rather than in the name.
bool is_storage_failure(int error) {
    // create_below() reports these as CreationError and other failures as InvalidPath: a full disk
    // (ENOSPC) is a CreationError, a denied permission (EACCES) an InvalidPath.
    return error == ENOSPC || error == EDQUOT || error == EIO || error == EROFS;
}

// Makes the acquisition `leaf` in `parent`: prepared under a temporary name (its directory and
// a durable metadata.yml), then renamed into place without replacing anything. On failure the
// temporary directory is removed again.
std::expected<void, AcquisitionError> create_below(const DirectoryHandle& parent,
                                                   const std::string& leaf,
                                                   const std::string& text) {
    // A path ending in ".." has ".." as its filename; such names refer to directories that already
    // exist and cannot name a new one.
    if (leaf.empty() || leaf == "." || leaf == "..")
        return fail(Kind::InvalidPath);
    // Only ENOENT lets the creation go on. An entry of whatever type means AlreadyExists, and
    // another status failure, such as a name that is too long, means InvalidPath.
    if (auto existing = parent.status(leaf); existing || existing.error() != ENOENT)
        return fail(existing ? Kind::AlreadyExists : Kind::InvalidPath);
    const std::string temporary = temporary_name(kCreatingPrefix);
    // Until this succeeds nothing exists on disk, so the failures up to here return directly; the
    // later ones go through undo().
    if (auto made = parent.make_directory(temporary, 0777); !made)
        return std::unexpected(AcquisitionError::from_os(
            is_storage_failure(made.error()) ? Kind::CreationError : Kind::InvalidPath,
            made.error()));
    // The result of the removal is ignored so that the caller gets the error that caused it.
    auto undo = [&](AcquisitionError error) -> std::expected<void, AcquisitionError> {
        (void)parent.remove_tree(temporary);
        return std::unexpected(std::move(error));
    };
    auto directory = parent.open_directory(temporary);
    if (!directory)
        return undo(AcquisitionError::from_os(Kind::CreationError, directory.error()));
    auto bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // The metadata file is what is_acquisition() looks for, so it must exist before the rename:
    // once the final name is visible, it already counts as an acquisition.
    if (auto written = write_new_file(*directory, kMetadataFileName, {bytes, text.size()});
        !written)
        return undo(AcquisitionError::from_os(Kind::CreationError, written.error()));
    // write_new_file() synced the file's content; this syncs its entry in the directory.
    if (auto synced = sync_directory(*directory); !synced)
        return undo(AcquisitionError::from_os(Kind::CreationError, synced.error()));
    // The last argument forbids replacing, unlike in replace_file(). Another process may have
    // created `leaf` since the status check above, so EEXIST and ENOTEMPTY give the same
    // AlreadyExists as that check.
    if (auto renamed = parent.rename(temporary, leaf, false); !renamed) {
        int error = renamed.error();
        return undo(error == EEXIST || error == ENOTEMPTY
                        ? AcquisitionError(Kind::AlreadyExists)
                        : AcquisitionError::from_os(Kind::CreationError, error));
    }
    // The acquisition is in place; only its surviving a power cut depends on this.
    (void)sync_directory(parent);
    return {};
}

// Both ways of creating call this before they touch the disk, so metadata that cannot be turned
// into YAML leaves nothing behind.
std::expected<std::string, AcquisitionError> serialised(const Metadata& metadata) {
    auto text = metadata.to_yaml();
    if (!text)
        return fail(Kind::InvalidMetadata);
    return std::move(*text);
}

std::expected<Acquisition, AcquisitionError> create_at_path(const fs::path& path,
                                                            const Metadata& metadata) {
    auto text = serialised(metadata);
    if (!text)
        return std::unexpected(text.error());
    // A trailing slash leaves the filename empty: "data/run1/" becomes "data/run1" here, which
    // splits into the parent "data" and the leaf "run1".
    const fs::path named = path.has_filename() ? path : path.parent_path();
    fs::path parent_path = named.parent_path();
    // A bare "run1" has an empty parent, taken as the current directory. Missing parents are not
    // created but give InvalidPath.
    auto parent = DirectoryHandle::open(parent_path.empty() ? "." : parent_path, Resolve::Plain);
    if (!parent)
        return fail(Kind::InvalidPath);
    if (auto created = create_below(*parent, named.filename().string(), *text); !created)
        return std::unexpected(created.error());
    return Acquisition::open(path);
}

// Logs the creation of the acquisition at `path` and its failure.
template <typename Create>
std::expected<Acquisition, AcquisitionError> logged_create(const fs::path& path, Create create) {
    // `create` runs while the span is alive, so a failure can be attached to it; the result goes
    // to the caller unchanged.
    logging::Span span(kTarget, "create", {{"path", quoted(path)}});
    VLOG_DEBUG(kTarget, "Creating acquisition: {}", quoted(path));
    auto created = create();
    if (!created)
        span.fail(created.error().display());
    return created;
}

// The size of the tree below `directory`. A file being prepared (the record while it is
// rewritten) is not yet part of it, and one renamed or removed since the listing is no more.
std::expected<std::uint64_t, std::error_code> tree_size(const DirectoryHandle& directory) {
    auto as_error = [](int error) {
        return std::unexpected(std::error_code(error, std::generic_category()));
    };
    auto names = directory.list();
    if (!names)
        return as_error(names.error());
    std::uint64_t total = 0;
    for (const std::string& name : *names) {
        if (is_temporary_name(name))
            continue;
        auto status = directory.status(name);
        if (!status && status.error() == ENOENT)
            continue;
        if (!status)
            return as_error(status.error());
        if (!S_ISDIR(status->st_mode)) {
            // Counts a file's length, not the blocks it occupies, so a sparse file counts in full.
            // Directories add only what they contain: files of 100 and 50 bytes and a subdirectory
            // with 20 give 170.
            total += static_cast<std::uint64_t>(status->st_size);
            continue;
        }
        auto inner = directory.open_directory(name);
        if (!inner)
            return as_error(inner.error());
        // Recursion goes as deep as the tree, and `inner` stays open at each level meanwhile.
        auto size = tree_size(*inner);
        if (!size)
            return size;
        total += *size;
    }
    return total;
}

}  // namespace

std::expected<Acquisition, AcquisitionError> Acquisition::create(const fs::path& path,
                                                                 const Metadata& metadata) {
    return logged_create(path, [&] { return create_at_path(path, metadata); });
}

std::expected<Acquisition, AcquisitionError> Acquisition::create(
    std::shared_ptr<const AcquisitionRoot> root, const fs::path& name, const Metadata& metadata) {
    return logged_create(
        root->path() / name, [&]() -> std::expected<Acquisition, AcquisitionError> {
            auto text = serialised(metadata);
            if (!text)
                return std::unexpected(text.error());
            auto root_directory = root->handle();
            if (!root_directory)
                return fail(Kind::InvalidPath);
            // Starts as a copy of the root's handle, which is kept when `name` has no parent part.
            DirectoryHandle parent = *root_directory;
            // Unlike in create_at_path(), a trailing slash is not stripped: "run1/" has the parent
            // "run1" and an empty leaf, and ends as InvalidPath whether or not "run1" exists.
            if (name.has_parent_path()) {
                auto opened = root_directory->open_directory(name.parent_path());
                if (!opened)
                    return fail(Kind::InvalidPath);
                parent = std::move(*opened);
            }
            if (auto created = create_below(parent, name.filename().string(), *text); !created)
                return std::unexpected(created.error());
            // `root` may be moved from here because this is its last use; the path for the log was
            // joined before the lambda ran.
            return open(std::move(root), name);
        });
}

// Checks only that the directory and its metadata file exist. The content is not parsed, so
// metadata() can still fail on an opened acquisition.
std::expected<Acquisition, AcquisitionError> Acquisition::open(const fs::path& path) {
    if (!is_acquisition(path))
        return fail(Kind::InvalidPath);
    return Acquisition(path);
}

std::expected<Acquisition, AcquisitionError> Acquisition::open(
    std::shared_ptr<const AcquisitionRoot> root, const fs::path& name) {
    auto root_directory = root->handle();
    if (!root_directory)
        return fail(Kind::InvalidPath);
    auto directory = root_directory->open_directory(name);
    if (!directory || !is_acquisition(*directory))
        return fail(Kind::InvalidPath);
    // Kept in a statement of its own: the evaluation order of arguments is unspecified, so inside
    // the constructor call `root` might already be moved from when follow() is called.
    auto followed = root->follow(name);
    return Acquisition(std::move(root), std::move(followed));
}

// With a root, the path is joined afresh from the current value of name_ on each call. For a
// pinned copy this is still the address, not necessarily where the held directory now lies.
fs::path Acquisition::path() const {
    return root_ ? root_->path() / name_->get() : path_;
}

// Ignores pinned_ on purpose: pinned() and in_place() need to know what the address leads to now.
std::expected<DirectoryHandle, int> Acquisition::locate() const {
    if (!root_)
        return DirectoryHandle::open(path_, Resolve::Plain);
    auto root_directory = root_->handle();
    if (!root_directory)
        return std::unexpected(root_directory.error());
    return root_directory->open_directory(name_->get());
}

// A pinned copy keeps working on the directory it found when pinned, even if the address has come
// to name another one; in_place() tells whether that happened.
std::expected<DirectoryHandle, int> Acquisition::directory() const {
    if (pinned_)
        return *pinned_;
    return locate();
}

// Resolves the address again even on a copy that is already pinned, so the result holds what is
// there now. The object itself stays unpinned or keeps its old handle.
std::expected<Acquisition, AcquisitionError> Acquisition::pinned() const {
    auto found = locate();
    if (!found || !is_acquisition(*found))
        return fail(Kind::InvalidPath);
    Acquisition copy = *this;
    copy.pinned_ = std::move(*found);
    return copy;
}

bool Acquisition::in_place() const {
    // Without a held directory there is nothing to compare with, so it is enough that the address
    // opens.
    if (!pinned_)
        return locate().has_value();
    // An open handle keeps a deleted directory reachable, so a successful status is not enough;
    // the link count of zero reveals the deletion.
    auto held = pinned_->status();
    if (!held || held->st_nlink == 0)
        return false;  // deleted
    // Compares identity, not just existence: a different directory put at the same address gives
    // false.
    auto still_there = [&] {
        auto found = locate();
        auto status = found ? found->status() : std::unexpected(found.error());
        return status && same_file(*status, *held);
    };
    return root_ ? root_->while_unmoved(still_there) : still_there();
}

std::string Acquisition::name() const {
    // "/data/run1/" names "run1" as well.
    fs::path path = this->path();
    if (!path.has_filename())
        path = path.parent_path();
    return path.filename().string();
}

// Passes on the bare errno of either step, locating or reading, and leaves it to the callers to
// choose an error kind.
std::expected<std::string, int> Acquisition::read(std::string_view file) const {
    auto found = directory();
    if (!found)
        return std::unexpected(found.error());
    return read_file(*found, file);
}

std::expected<std::string, AcquisitionError> Acquisition::metadata_str() const {
    auto content = read(kMetadataFileName);
    if (!content)
        return std::unexpected(AcquisitionError::from_os(Kind::AccessError, content.error(),
                                                         "failed to read metadata"));
    return std::move(*content);
}

// A read failure becomes InvalidFormat and its errno is dropped; metadata_str() reads the same
// file and keeps it.
std::expected<Metadata, MetadataError> Acquisition::metadata() const {
    auto content = read(kMetadataFileName);
    if (!content)
        return std::unexpected(MetadataError(MetadataError::Kind::InvalidFormat));
    return Metadata::from_yaml(*content);
}

std::expected<MiscData, AcquisitionError> Acquisition::misc_data(MiscDataKind kind) const {
    auto content = read(to_string(kind));
    if (!content) {
        // ENOENT may come from the file or from the acquisition directory, since read() does not
        // tell them apart; both give NoSuchMiscData.
        if (content.error() == ENOENT)
            return fail(Kind::NoSuchMiscData);
        return std::unexpected(AcquisitionError::from_os(Kind::AccessError, content.error(),
                                                         os_error_display(content.error())));
    }
    return MiscData{kind, std::vector<std::uint8_t>(content->begin(), content->end())};
}

std::expected<void, AcquisitionError> Acquisition::set_misc_data(const MiscData& data) const {
    auto found = directory();
    if (!found)
        return std::unexpected(AcquisitionError::from_os(Kind::WriteError, found.error()));
    // to_string(kind) is the file name here and in misc_data(). Changing the text of a kind would
    // hide files stored under the old one.
    if (auto replaced = replace_file(*found, to_string(data.kind), data.data); !replaced)
        return std::unexpected(AcquisitionError::from_os(Kind::WriteError, replaced.error()));
    return {};
}

// Has three outcomes: no value when there is no record file, a text (empty for an empty file), or
// an error.
std::expected<std::optional<std::string>, AcquisitionError> Acquisition::record_str() const {
    auto failed = [](int error) {
        return std::unexpected(
            AcquisitionError::from_os(Kind::AccessError, error, "failed to read record.json"));
    };
    auto found = directory();
    if (!found)
        return failed(found.error());
    auto file = open_regular_file(*found, kRecordFileName);
    if (!file) {
        // Only a missing file means "no record"; a missing acquisition directory has already
        // failed above.
        if (file.error() == ENOENT)
            return std::optional<std::string>{};
        return failed(file.error());
    }
    // Asks the open descriptor, not the name, so the size belongs to the file read below even if
    // the record is replaced in between.
    struct stat status {};
    if (::fstat(file->get(), &status) != 0)
        return failed(errno);
    // Checked before reading, so that an oversized file is not loaded into memory. A file of
    // exactly kMaxRecordSize bytes is accepted.
    if (static_cast<std::uint64_t>(status.st_size) > kMaxRecordSize)
        return failed(EFBIG);
    auto text = read_to_end(*file);
    if (!text)
        return failed(text.error());
    return std::optional<std::string>(std::move(*text));
}

std::expected<void, AcquisitionError> Acquisition::set_record(std::string_view text) const {
    auto found = directory();
    if (!found)
        return std::unexpected(AcquisitionError::from_os(Kind::WriteError, found.error()));
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // As this replaces the file by a rename, a record_str() running at the same time gets the old
    // text or the new one, not a mixture.
    if (auto replaced = replace_file(*found, kRecordFileName, bytes); !replaced)
        return std::unexpected(AcquisitionError::from_os(Kind::WriteError, replaced.error()));
    return {};
}

// Turns the index over the whole acquisition into one within a chunk by subtracting the counts of
// the chunks before it. With chunks of 100 and 50 events, index 120 passes chunk 0, becomes 20 and
// is read from chunk 1; index 150 becomes 0 after chunk 1, finds no chunk 2 and is out of bounds.
std::expected<std::vector<std::uint8_t>, AcquisitionError> Acquisition::get(
    std::uint64_t index) const {
    auto found = directory();
    if (!found)
        return fail(Kind::IndexOutOfBounds);
    for (std::uint64_t chunk = 0;; ++chunk) {
        auto file = ReadChunkFile::open_with_index(*found, chunk);
        if (!file)
            return fail(Kind::IndexOutOfBounds);
        auto count = file->event_count();
        // Without this count the position of later events is unknown, so the search stops with the
        // error instead of skipping the chunk.
        if (!count)
            return std::unexpected(count.error());
        if (index < *count)
            return file->get(index);
        // Cannot wrap below zero, because index is at least *count here.
        index -= *count;
    }
}

// Uses the same walk as get(), so the valid indices are those below the result. A missing
// directory gives 0, in line with get() reporting IndexOutOfBounds.
std::expected<std::uint64_t, AcquisitionError> Acquisition::len() const {
    auto found = directory();
    if (!found)
        return 0;
    std::uint64_t total = 0;
    for (std::uint64_t chunk = 0;; ++chunk) {
        auto file = ReadChunkFile::open_with_index(*found, chunk);
        if (!file)
            return total;
        auto count = file->event_count();
        // A chunk that opens but cannot be counted is an error, while one that does not open is
        // the normal end.
        if (!count)
            return std::unexpected(count.error());
        total += *count;
    }
}

// Event counts are not read, so a chunk that makes len() fail is still counted here.
std::uint64_t Acquisition::chunk_count() const {
    auto found = directory();
    if (!found)
        return 0;
    std::uint64_t count = 0;
    while (ReadChunkFile::open_with_index(*found, count))
        ++count;
    return count;
}

std::expected<std::uint64_t, AcquisitionError> Acquisition::total_size() const {
    auto found = directory();
    auto size = found ? dir_size(*found)
                      : std::unexpected(std::error_code(found.error(), std::generic_category()));
    // The error code may be rebuilt from its bare value because it is an errno.
    if (!size)
        return std::unexpected(AcquisitionError::from_os(Kind::AccessError, size.error().value(),
                                                         "failed to read acquisition"));
    return *size;
}

std::expected<void, AcquisitionError> Acquisition::move_to(const fs::path& destination) {
    auto found = directory();
    if (!found || !is_acquisition(*found))
        return fail(Kind::InvalidPath);
    // Both paths are taken before the move, since path() may give the new location afterwards.
    // With a root, `destination` is relative to it.
    const fs::path from = path();
    const fs::path to = root_ ? root_->path() / destination : destination;
    int error = 0;
    if (root_) {
        auto moved = root_->move(name_->get(), destination);
        error = moved ? 0 : moved.error();
    } else {
        error = rename_no_replace(path_, destination);
    }
    // Both branches deliver an errno, so they share this mapping to error kinds.
    if (error != 0) {
        if (error == EEXIST || error == ENOTEMPTY)
            return fail(Kind::AlreadyExists);
        if (is_unusable_destination(error))
            return fail(Kind::InvalidPath);
        // The caller only gets Unknown, so the log is where the errno is kept.
        VLOG_ERROR(kTarget, "Failed to move acquisition from {} to {} due to {}", quoted(from),
                   quoted(to), os_error_debug(error));
        return fail(Kind::Unknown);
    }
    VLOG_INFO(kTarget, "Moved acquisition from {} to {}", quoted(from), quoted(to));
    // With a root there is no path to update here, as path() and locate() ask name_ each time.
    if (!root_)
        path_ = destination;
    return {};
}

// Follows a symbolic link to the directory, but not one in place of the metadata file: there a
// dangling link still counts as present. Errors along the way give false.
bool is_acquisition(const fs::path& path) {
    std::error_code error;
    if (!fs::is_directory(path, error))
        return false;
    return fs::exists(fs::symlink_status(path / kMetadataFileName, error));
}

// Any status failure means no, not just a missing file.
bool is_acquisition(const DirectoryHandle& directory) {
    return directory.status(kMetadataFileName).has_value();
}

// Goes by the prefix alone, whatever the entry is or contains.
bool is_temporary_name(std::string_view name) {
    return name.starts_with(kCreatingPrefix) || name.starts_with(kWritingPrefix);
}

// Looks at direct children only, in the order the file system delivers them. A root that cannot be
// opened gives an empty list, and an error on the way ends it with what was found so far.
std::vector<Acquisition> list_acquisitions(const fs::path& root) {
    std::vector<Acquisition> found;
    std::error_code error;
    fs::directory_iterator entries(root, error);
    if (error)
        return found;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            break;
        if (is_temporary_name(entries->path().filename().string()))
            continue;
        // open() doubles as the filter: entries that are not acquisitions fail and are passed over
        // silently.
        if (auto acquisition = Acquisition::open(entries->path()))
            found.push_back(*acquisition);
    }
    return found;
}

std::vector<Acquisition> list_acquisitions(std::shared_ptr<const AcquisitionRoot> root) {
    std::vector<Acquisition> found;
    auto root_directory = root->handle();
    auto names = root_directory ? root_directory->list() : std::unexpected(root_directory.error());
    if (!names)
        return found;
    for (const std::string& name : *names) {
        if (is_temporary_name(name))
            continue;
        // `root` is copied into each acquisition, so they share its ownership and it outlives the
        // list.
        if (auto acquisition = Acquisition::open(root, name))
            found.push_back(*acquisition);
    }
    return found;
}

// Follows the rules of tree_size(), but goes by path instead of by handle.
std::expected<std::uint64_t, std::error_code> dir_size(const fs::path& directory) {
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    std::uint64_t total = 0;
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        if (is_temporary_name(entries->path().filename().string()))
            continue;
        struct stat status {};
        // lstat does not follow links: a link counts with its own length, and one to a directory
        // is not entered, so a link back to a parent cannot cause endless recursion.
        if (::lstat(entries->path().c_str(), &status) != 0) {
            if (errno == ENOENT)
                continue;
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        if (S_ISDIR(status.st_mode)) {
            auto inner = dir_size(entries->path());
            if (!inner)
                return inner;
            total += *inner;
        } else {
            total += static_cast<std::uint64_t>(status.st_size);
        }
    }
    // The loop also ends when advancing fails; this check keeps a partial total from being
    // returned as the size.
    if (error)
        return std::unexpected(error);
    return total;
}

std::expected<std::uint64_t, std::error_code> dir_size(const DirectoryHandle& directory) {
    return tree_size(directory);
}

}  // namespace acq
