/*
 * Opens a chunk's data and index files for reading and turns index entries into event bytes. Both
 * open_with_index overloads end in the one taking a directory handle, and the object then keeps
 * the two descriptors for its lifetime. A lookup goes from the index length to one entry, then to
 * the byte range that entry names in the data file. Lengths are asked of the files on every call
 * and nothing is cached, so a file that grows or shrinks between two steps is noticed by the later
 * one.
 */
#include "acq/storage/chunk_file.hpp"

#include <fmt/format.h>

#include "acq/storage/file_io.hpp"
#include "acq/storage/regular_file.hpp"

namespace acq {
namespace {

std::unexpected<AcquisitionError> fail(AcquisitionError::Kind kind) {
    return std::unexpected(AcquisitionError(kind));
}

std::expected<FileDescriptor, AcquisitionError> open_read_only(const DirectoryHandle& directory,
                                                               const std::filesystem::path& name) {
    // Whatever made the open fail, the caller sees InvalidPath; the underlying cause is not
    // carried along.
    auto file = open_regular_file(directory, name);
    if (!file)
        return fail(AcquisitionError::Kind::InvalidPath);
    return std::move(*file);
}

std::expected<std::uint64_t, AcquisitionError> size_of(const FileDescriptor& file) {
    auto size = file_size(file);
    if (!size)
        return fail(AcquisitionError::Kind::InvalidPath);
    return *size;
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
    auto handle = DirectoryHandle::open(directory, Resolve::Plain);
    if (!handle)
        return fail(AcquisitionError::Kind::InvalidPath);
    return open_with_index(*handle, chunk);
}

std::expected<ReadChunkFile, AcquisitionError> ReadChunkFile::open_with_index(
    const DirectoryHandle& directory, std::uint64_t chunk) {
    // With an empty directory the path is the bare file name, such as 7.bin for chunk 7, which is
    // looked up relative to the handle.
    auto data = open_read_only(directory, chunk_data_path({}, chunk));
    if (!data)
        return std::unexpected(data.error());
    auto index = open_read_only(directory, chunk_index_path({}, chunk));
    if (!index)
        return std::unexpected(index.error());
    return ReadChunkFile(std::move(*data), std::move(*index), chunk);
}

std::expected<std::uint64_t, AcquisitionError> ReadChunkFile::event_count() const {
    auto length = size_of(index_);
    if (!length)
        return std::unexpected(length.error());
    // The division drops a partly written entry at the end: three whole entries and a few stray
    // bytes count as 3.
    return *length / kIndexEntrySize;
}

std::expected<std::uint64_t, AcquisitionError> ReadChunkFile::data_size() const {
    return size_of(data_);
}

std::expected<std::vector<IndexEntry>, AcquisitionError> ReadChunkFile::entries(
    std::uint64_t first, std::size_t most) const {
    // Sized for the full request up front, so memory use follows most, not the number of entries
    // present.
    std::vector<std::uint8_t> raw(most * kIndexEntrySize);
    auto got = read_at(index_, raw, first * kIndexEntrySize);
    if (!got)
        return fail(AcquisitionError::Kind::InvalidPath);
    std::vector<IndexEntry> found;
    found.reserve(*got / kIndexEntrySize);
    // Only whole entries are decoded. A read that ends early gives fewer than most entries, and
    // one starting at the end of the index gives an empty vector, not an error.
    for (std::size_t at = 0; at + kIndexEntrySize <= *got; at += kIndexEntrySize)
        found.push_back(decode_index_entry(&raw[at]));
    return found;
}

std::expected<std::size_t, AcquisitionError> ReadChunkFile::read_data(
    std::uint64_t offset, std::span<std::uint8_t> out) const {
    // The count returned can be smaller than out when the file ends first; the caller has to
    // compare the two.
    auto got = read_at(data_, out, offset);
    if (!got)
        return fail(AcquisitionError::Kind::InvalidPath);
    return *got;
}

AcquisitionError ReadChunkFile::entry_past_end(std::uint64_t local, const IndexEntry& entry) const {
    // The length is asked again for the message, so it can differ from the one the caller
    // compared. If that fails, the error is still built, with "length unknown" in its place.
    auto size = data_size();
    return AcquisitionError(
        AcquisitionError::Kind::CorruptChunk,
        fmt::format("chunk {}: index entry {} names bytes {} to {}, past the end of {}.bin ({})",
                    chunk_, local, entry.offset, entry.end(), chunk_,
                    size ? fmt::format("{} bytes", *size) : std::string("length unknown")));
}

AcquisitionError ReadChunkFile::entry_too_long(std::uint64_t local, const IndexEntry& entry) const {
    return AcquisitionError(
        AcquisitionError::Kind::CorruptChunk,
        fmt::format("chunk {}: index entry {} names an event of {} bytes, longer than the {} bytes "
                    "a reader takes",
                    chunk_, local, entry.length, kMaxReadEventSize));
}

std::expected<std::vector<std::uint8_t>, AcquisitionError> ReadChunkFile::get(
    std::uint64_t index) const {
    auto count = event_count();
    if (!count)
        return std::unexpected(count.error());
    if (index >= *count)
        return fail(AcquisitionError::Kind::IndexOutOfBounds);
    auto entry = entries(index, 1);
    if (!entry)
        return std::unexpected(entry.error());
    // The index held this entry when it was counted, so an empty result means it became shorter in
    // between.
    if (entry->empty())
        return fail(AcquisitionError::Kind::InvalidPath);

    // The entry is checked against the data file before anything is allocated for it.
    const IndexEntry event = entry->front();
    auto size = data_size();
    if (!size)
        return std::unexpected(size.error());
    // An entry may end exactly at the end of the file: offset 100 with length 50 needs at least
    // 150 bytes. This test precedes the length limit, so an entry that breaks both is reported as
    // past the end.
    if (*size < event.end())
        return std::unexpected(entry_past_end(index, event));
    if (event.length > kMaxReadEventSize)
        return std::unexpected(entry_too_long(index, event));

    // An event of length zero is valid and comes back as an empty vector.
    std::vector<std::uint8_t> bytes(event.length);
    auto got = read_data(event.offset, bytes);
    if (!got)
        return std::unexpected(got.error());
    if (*got < bytes.size())  // the data file was cut meanwhile
        return std::unexpected(entry_past_end(index, event));
    return bytes;
}

}  // namespace acq
