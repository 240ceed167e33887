// The POSIX file calls of the acquisition library, each loop written once: opening with a retry
// on EINTR, reads and writes that go on until every byte is done, the size of an open file.
// Failures give the errno.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "acq/storage/file_descriptor.hpp"

namespace acq {

// ::open with O_CLOEXEC added, retried when interrupted.
std::expected<FileDescriptor, int> open_file(const std::filesystem::path& path, int flags,
                                             mode_t mode = 0666);

// Reads up to `out.size()` bytes at `offset`: fewer only at the end of the file.
std::expected<std::size_t, int> read_at(const FileDescriptor& file, std::span<std::uint8_t> out,
                                        std::uint64_t offset);

// Reads from the current position to the end of the file.
std::expected<std::string, int> read_to_end(const FileDescriptor& file);

// Writes all of `bytes` at the current position; EIO when a write makes no progress.
std::expected<void, int> write_all(const FileDescriptor& file, std::span<const std::uint8_t> bytes);

// Writes the parts, in order, at `offset` with as few calls as the system allows (at most
// IOV_MAX parts; they are used up as they are written); EIO when a write makes no progress.
// Positioned writes make a retry after a failure land at the same place.
std::expected<void, int> write_all_at(const FileDescriptor& file, std::span<iovec> parts,
                                      std::uint64_t offset);
// The same for two parts: `first` then `second`.
std::expected<void, int> write_all_at(const FileDescriptor& file,
                                      std::span<const std::uint8_t> first,
                                      std::span<const std::uint8_t> second, std::uint64_t offset);

// Turns on O_DIRECT for the open file and gives the alignment its direct writes need (offsets,
// lengths and memory): the file system's own, at least 4096. EINVAL when the file system reports
// no direct I/O for the file (tmpfs, for one) or refuses the flag.
std::expected<std::size_t, int> enable_direct_io(const FileDescriptor& file);
// Turns O_DIRECT on or off for the open file.
std::expected<void, int> set_direct_io(const FileDescriptor& file, bool on);

// A second descriptor of the same open file (sharing its offset and flags, O_DIRECT among them).
std::expected<FileDescriptor, int> duplicate(const FileDescriptor& file);

// The size of the open file.
std::expected<std::uint64_t, int> file_size(const FileDescriptor& file);

}  // namespace acq
