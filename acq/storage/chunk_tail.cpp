/*
 * Finds where a chunk's content ends from the metadata header and the last index entry, then
 * shortens the data file to that point. Finding the end only reads; the single change to the file
 * comes after every check has passed. The index is never altered.
 */
#include "acq/storage/chunk_tail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "acq/storage/chunk_file.hpp"
#include "acq/storage/file_io.hpp"

namespace acq {

namespace {

using Kind = AcquisitionError::Kind;

std::unexpected<AcquisitionError> fail_os(Kind kind, int error_number) {
    return std::unexpected(AcquisitionError::from_os(kind, error_number));
}

// Where the content of the data file ends by its own header and its index's last whole entry;
// none when the header is not a metadata block.
std::expected<std::optional<std::uint64_t>, int> content_end(const FileDescriptor& data,
                                                             const FileDescriptor& index) {
    std::uint8_t header[kMetadataBlockHeader];
    auto read = read_at(data, header, 0);
    if (!read)
        return std::unexpected(read.error());
    // A header that is too short or has another tag gives an empty optional, kept apart from a
    // read error so the caller can leave the file alone without failing.
    if (*read < sizeof header || load_u32le(header) != kMetadataBlockTag)
        return std::optional<std::uint64_t>{};
    // The length is widened to 64 bits before the addition, so a block length near 4 GiB does not
    // wrap.
    std::uint64_t end = kMetadataBlockHeader + std::uint64_t{load_u32le(header + 4)};
    auto index_size = file_size(index);
    if (!index_size)
        return std::unexpected(index_size.error());
    if (const std::uint64_t entries = *index_size / kIndexEntrySize; entries > 0) {
        std::uint8_t last[kIndexEntrySize];
        // One entry is enough because the writer appends events at rising offsets, so the last one
        // ends furthest.
        auto entry = read_at(index, last, (entries - 1) * kIndexEntrySize);
        if (!entry)
            return std::unexpected(entry.error());
        if (*entry == sizeof last)
            end = std::max(end, decode_index_entry(last).end());
    }
    return std::optional<std::uint64_t>(end);
}

}  // namespace

std::expected<std::uint64_t, AcquisitionError> cut_unfinished_tail(const DirectoryHandle& directory,
                                                                   std::uint64_t chunk) {
    // Opened for writing as well as reading, since the same descriptor serves the header read and
    // the truncation.
    auto data = directory.open_file(chunk_data_path({}, chunk), O_RDWR);
    if (!data)
        return fail_os(Kind::InvalidPath, data.error());
    auto index = directory.open_file(chunk_index_path({}, chunk), O_RDONLY);
    if (!index)
        return fail_os(Kind::InvalidPath, index.error());
    auto end = content_end(*data, *index);
    if (!end)
        return fail_os(Kind::InvalidPath, end.error());
    auto size = file_size(*data);
    if (!size)
        return fail_os(Kind::InvalidPath, size.error());
    // With 1000 bytes in the file and content ending at 300, 700 are cut. A file that ends at or
    // before that point is left as it is, so a second run returns 0.
    if (!*end || *size <= **end)
        return 0;
    // The sync runs only after a successful truncation, so errno belongs to the call that failed.
    // If the sync is the one to fail, the file is already shorter although an error is returned.
    if (::ftruncate(data->get(), static_cast<off_t>(**end)) != 0 || ::fdatasync(data->get()) != 0)
        return fail_os(Kind::WriteError, errno);
    return *size - **end;
}

}  // namespace acq
