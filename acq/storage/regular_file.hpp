// Opening the files of an acquisition, which must be regular files. Opening a FIFO blocks until
// a peer opens its other end, and reading a device may never end, so neither is ever opened for
// I/O: the file is opened non-blocking, its type checked on the open descriptor, and only then
// put back into blocking mode.
#pragma once

#include <expected>
#include <filesystem>

#include "acq/storage/directory_handle.hpp"
#include "acq/storage/file_descriptor.hpp"

namespace acq {

// `path` opened for reading. Failures give the errno: that of open, EISDIR for a directory and
// EINVAL for any other file that is not a regular file.
std::expected<FileDescriptor, int> open_regular_file(const std::filesystem::path& path);

// The same for `name` below `directory`, resolved as the handle resolves names.
std::expected<FileDescriptor, int> open_regular_file(const DirectoryHandle& directory,
                                                     const std::filesystem::path& name);

// `path` opened for writing, created when absent and emptied when present, with the same
// refusals as open_regular_file (a FIFO nobody reads gives ENXIO from open); a file that is
// refused is left as it was.
std::expected<FileDescriptor, int> create_regular_file(const std::filesystem::path& path);

}  // namespace acq
