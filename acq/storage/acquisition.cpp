#include "acq/storage/acquisition.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

std::unexpected<AcquisitionError> fail(Kind kind, std::string detail = {}) {
    return std::unexpected(AcquisitionError(kind, std::move(detail)));
}

// A path in quoted, escaped form for log messages.
std::string quoted(const fs::path& path) {
    return fmt::format("{:?}", path.string());
}

// The whole content of a file, or the errno of the first failure.
std::expected<std::string, int> read_file(const fs::path& path) {
    auto file = open_regular_file(path);
    if (!file)
        return std::unexpected(file.error());
    return read_to_end(*file);
}

// Creates or replaces `path` with `bytes`; the errno of the first failure.
std::expected<void, int> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    auto file = create_regular_file(path);
    if (!file)
        return std::unexpected(file.error());
    if (auto written = write_all(*file, bytes); !written)
        return written;
    // Closing reports write-back failures of some file systems.
    if (::close(file->release()) != 0)
        return std::unexpected(errno);
    return {};
}

// Renames without replacing anything at `to`, not even an empty directory; 0 or the errno.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL)
        return errno;
    // File systems without the flag: test, then rename.
    std::error_code error;
    if (fs::exists(fs::symlink_status(to, error)))
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Rename failures that lie in the destination named by the caller: a missing or non-directory
// parent, a name too long, a destination inside the source itself.
bool is_unusable_destination(int error) {
    return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == EINVAL;
}

std::expected<Acquisition, AcquisitionError> create_in_span(const fs::path& path,
                                                            const Metadata& metadata) {
    auto text = metadata.to_yaml();
    if (!text)
        return fail(Kind::InvalidMetadata);
    if (::mkdir(path.c_str(), 0777) != 0)
        return fail(errno == EEXIST ? Kind::AlreadyExists : Kind::InvalidPath);
    auto bytes = reinterpret_cast<const std::uint8_t*>(text->data());
    if (!write_file(path / kMetadataFileName, {bytes, text->size()}))
        return fail(Kind::CreationError);
    return Acquisition::open(path);
}

}  // namespace

std::expected<Acquisition, AcquisitionError> Acquisition::create(const fs::path& path,
                                                                 const Metadata& metadata) {
    logging::Span span(kTarget, "create", {{"path", quoted(path)}});
    VLOG_DEBUG(kTarget, "Creating acquisition: {}", quoted(path));
    auto created = create_in_span(path, metadata);
    if (!created)
        span.fail(created.error().display());
    return created;
}

std::expected<Acquisition, AcquisitionError> Acquisition::open(const fs::path& path) {
    if (!is_acquisition(path))
        return fail(Kind::InvalidPath);
    return Acquisition(path);
}

std::string Acquisition::name() const {
    // "/data/run1/" names "run1" as well.
    fs::path path = path_.has_filename() ? path_ : path_.parent_path();
    return path.filename().string();
}

std::expected<std::string, AcquisitionError> Acquisition::metadata_str() const {
    auto content = read_file(path_ / kMetadataFileName);
    if (!content)
        return fail(Kind::AccessError, "failed to read metadata");
    return std::move(*content);
}

std::expected<Metadata, MetadataError> Acquisition::metadata() const {
    auto content = read_file(path_ / kMetadataFileName);
    if (!content)
        return std::unexpected(MetadataError(MetadataError::Kind::InvalidFormat));
    return Metadata::from_yaml(*content);
}

std::expected<MiscData, AcquisitionError> Acquisition::misc_data(MiscDataKind kind) const {
    auto content = read_file(path_ / to_string(kind));
    if (!content) {
        if (content.error() == ENOENT)
            return fail(Kind::NoSuchMiscData);
        return fail(Kind::AccessError, os_error_display(content.error()));
    }
    return MiscData{kind, std::vector<std::uint8_t>(content->begin(), content->end())};
}

std::expected<void, AcquisitionError> Acquisition::set_misc_data(const MiscData& data) const {
    if (!write_file(path_ / to_string(data.kind), data.data))
        return fail(Kind::WriteError);
    return {};
}

std::expected<std::vector<std::uint8_t>, AcquisitionError> Acquisition::get(
    std::uint64_t index) const {
    for (std::uint64_t chunk = 0;; ++chunk) {
        auto file = ReadChunkFile::open_with_index(path_, chunk);
        if (!file)
            return fail(Kind::IndexOutOfBounds);
        auto count = file->event_count();
        if (!count)
            return std::unexpected(count.error());
        if (index < *count)
            return file->get(index);
        index -= *count;
    }
}

std::expected<std::uint64_t, AcquisitionError> Acquisition::len() const {
    std::uint64_t total = 0;
    for (std::uint64_t chunk = 0;; ++chunk) {
        auto file = ReadChunkFile::open_with_index(path_, chunk);
        if (!file)
            return total;
        auto count = file->event_count();
        if (!count)
            return std::unexpected(count.error());
        total += *count;
    }
}

std::uint64_t Acquisition::chunk_count() const {
    std::uint64_t count = 0;
    while (ReadChunkFile::open_with_index(path_, count))
        ++count;
    return count;
}

std::expected<std::uint64_t, AcquisitionError> Acquisition::total_size() const {
    auto size = dir_size(path_);
    if (!size)
        return fail(Kind::AccessError, "failed to read acquisition");
    return *size;
}

std::expected<void, AcquisitionError> Acquisition::move_to(const fs::path& destination) {
    if (!is_acquisition(path_))
        return fail(Kind::InvalidPath);
    if (int error = rename_no_replace(path_, destination); error != 0) {
        if (error == EEXIST || error == ENOTEMPTY)
            return fail(Kind::AlreadyExists);
        if (is_unusable_destination(error))
            return fail(Kind::InvalidPath);
        VLOG_ERROR(kTarget, "Failed to move acquisition from {} to {} due to {}", quoted(path_),
                   quoted(destination), os_error_debug(error));
        return fail(Kind::Unknown);
    }
    VLOG_INFO(kTarget, "Moved acquisition from {} to {}", quoted(path_), quoted(destination));
    path_ = destination;
    return {};
}

bool is_acquisition(const fs::path& path) {
    std::error_code error;
    if (!fs::is_directory(path, error))
        return false;
    return fs::exists(fs::symlink_status(path / kMetadataFileName, error));
}

std::vector<Acquisition> list_acquisitions(const fs::path& root) {
    std::vector<Acquisition> found;
    std::error_code error;
    fs::directory_iterator entries(root, error);
    if (error)
        return found;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            break;
        if (auto acquisition = Acquisition::open(entries->path()))
            found.push_back(*acquisition);
    }
    return found;
}

std::expected<std::uint64_t, std::error_code> dir_size(const fs::path& directory) {
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    std::uint64_t total = 0;
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        struct stat status {};
        if (::lstat(entries->path().c_str(), &status) != 0)
            return std::unexpected(std::error_code(errno, std::generic_category()));
        if (S_ISDIR(status.st_mode)) {
            auto inner = dir_size(entries->path());
            if (!inner)
                return inner;
            total += *inner;
        } else {
            total += static_cast<std::uint64_t>(status.st_size);
        }
    }
    if (error)
        return std::unexpected(error);
    return total;
}

}  // namespace acq
