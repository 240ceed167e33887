/*
 * Opens a file without blocking, checks that it is a regular file, then restores blocking mode
 * before handing it out. The public functions differ in the open call they pass as a lambda and in
 * the access flags; create_regular_file also empties the file, as a last step after the check.
 */
#include "acq/storage/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "acq/storage/file_io.hpp"

namespace acq {
namespace {

// Checks the type of a file `open` opened with `flags` and O_NONBLOCK | O_NOCTTY added.
template <typename Open>
std::expected<FileDescriptor, int> open_checked(Open open, int flags) {
    auto opened = open(flags | O_NONBLOCK | O_NOCTTY);
    if (!opened)
        return opened;
    FileDescriptor file = std::move(*opened);
    // Asks the descriptor, not the path, so a file swapped in under the same name meanwhile cannot
    // make the check and the open disagree.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return std::unexpected(errno);
    if (S_ISDIR(status.st_mode))
        return std::unexpected(EISDIR);
    if (!S_ISREG(status.st_mode))
        return std::unexpected(EINVAL);
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is cleared.
    int status_flags = ::fcntl(file.get(), F_GETFL);
    if (status_flags < 0 || ::fcntl(file.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0)
        return std::unexpected(errno);
    return file;
}

}  // namespace

std::expected<FileDescriptor, int> open_regular_file(const std::filesystem::path& path) {
    return open_checked([&](int flags) { return open_file(path, flags); }, O_RDONLY);
}

std::expected<FileDescriptor, int> open_regular_file(const DirectoryHandle& directory,
                                                     const std::filesystem::path& name) {
    return open_checked([&](int flags) { return directory.open_file(name, flags); }, O_RDONLY);
}

std::expected<FileDescriptor, int> create_regular_file(const std::filesystem::path& path) {
    // Emptied only once it is known to be a regular file.
    auto file = open_checked([&](int flags) { return open_file(path, flags); }, O_WRONLY | O_CREAT);
    if (file && ::ftruncate(file->get(), 0) != 0)
        return std::unexpected(errno);
    return file;
}

}  // namespace acq
