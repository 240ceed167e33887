#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "acq/storage/chunk_file.hpp"
#include "acq/storage/regular_file.hpp"

namespace acq {
namespace {

AcquisitionError error(AcquisitionError::Kind kind) {
    return AcquisitionError(kind);
}

std::expected<std::uint64_t, AcquisitionError> file_length(const FileDescriptor& file) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return std::unexpected(error(AcquisitionError::Kind::InvalidPath));
    return static_cast<std::uint64_t>(status.st_size);
}

// Reads exactly `size` bytes at `offset`; false on an error or a short file.
bool read_exact(const FileDescriptor& file, std::uint8_t* out, std::size_t size,
                std::uint64_t offset) {
    while (size > 0) {
        ssize_t got = ::pread(file.get(), out, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

std::uint32_t read_u32le(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::expected<FileDescriptor, AcquisitionError> open_read_only(const std::filesystem::path& path) {
    auto file = open_regular_file(path);
    if (!file)
        return std::unexpected(error(AcquisitionError::Kind::InvalidPath));
    return std::move(*file);
}

}  // namespace

std::filesystem::path chunk_data_path(const std::filesystem::path& directory, std::uint64_t chunk) {
    return directory / (std::to_string(chunk) + ".bin");
}

std::filesystem::path chunk_index_path(const std::filesystem::path& directory,
                                       std::uint64_t chunk) {
    return directory / (std::to_string(chunk) + ".idx");
}

std::expected<ReadChunkFile, AcquisitionError> ReadChunkFile::open_with_index(
    const std::filesystem::path& directory, std::uint64_t chunk) {
    auto data = open_read_only(chunk_data_path(directory, chunk));
    if (!data)
        return std::unexpected(data.error());
    auto index = open_read_only(chunk_index_path(directory, chunk));
    if (!index)
        return std::unexpected(index.error());
    return ReadChunkFile(std::move(*data), std::move(*index));
}

std::expected<std::uint64_t, AcquisitionError> ReadChunkFile::event_count() const {
    auto length = file_length(index_);
    if (!length)
        return std::unexpected(length.error());
    return *length / kIndexEntrySize;
}

std::expected<std::vector<std::uint8_t>, AcquisitionError> ReadChunkFile::get(
    std::uint64_t index) const {
    auto count = event_count();
    if (!count)
        return std::unexpected(count.error());
    if (index >= *count)
        return std::unexpected(error(AcquisitionError::Kind::IndexOutOfBounds));

    std::uint8_t entry[kIndexEntrySize];
    if (!read_exact(index_, entry, sizeof entry, index * kIndexEntrySize))
        return std::unexpected(error(AcquisitionError::Kind::InvalidPath));
    std::uint64_t offset = read_u32le(entry);      // offset
    std::uint64_t length = read_u32le(entry + 4);  // length

    // The entry is checked against the data file before anything is allocated for it.
    auto data_length = file_length(data_);
    if (!data_length)
        return std::unexpected(data_length.error());
    if (*data_length < offset + length)
        return std::unexpected(error(AcquisitionError::Kind::IndexOutOfBounds));

    std::vector<std::uint8_t> event(length);
    if (!read_exact(data_, event.data(), event.size(), offset))
        return std::unexpected(error(AcquisitionError::Kind::InvalidPath));
    return event;
}

}  // namespace acq
