/*
 * Carries out file operations relative to an open directory descriptor. Methods that open a name
 * pass it to open_at, which chooses openat2 or openat by the handle's Resolve. Methods that change
 * or examine an entry first call parent_of, which opens the parent by the same rule and leaves a
 * single plain name for the system call. Removing a tree then descends through remove_contents.
 * The open helpers return -1 and leave the cause in errno, so callers read errno before making
 * another call that could overwrite it.
 */
#include "acq/storage/directory_handle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace acq {
namespace {

namespace fs = std::filesystem;

// Deeper trees are not removed: each level holds a descriptor while its entries are removed.
constexpr int kMaxRemoveDepth = 64;

// openat2 gives EAGAIN when a rename elsewhere raced with resolving ".."; the next try sees the
// tree as it is now.
int open_beneath(int directory, const char* relative, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a nonzero mode with EINVAL unless a file may be created, whereas openat
    // simply ignores it.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, directory, relative, &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        // EINTR is retried without limit. EAGAIN is retried only while attempt is below 16, so
        // constant renames elsewhere end in an error after at most 17 calls instead of an endless
        // loop.
        if (errno == EINTR || (errno == EAGAIN && attempt < 16))
            continue;
        return -1;
    }
}

int open_plain(int directory, const char* relative, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(directory, relative, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int open_at(int directory, Resolve resolve, const fs::path& relative, int flags, mode_t mode) {
    // An empty path gets the errno that open itself gives for an empty name, so both modes report
    // it alike.
    if (relative.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (resolve == Resolve::Beneath)
        return open_beneath(directory, relative.c_str(), flags, mode);
    return open_plain(directory, relative.c_str(), flags, mode);
}

// A name that one *at call may take as the last component.
bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Removes every entry of the open directory `directory`, depth first.
int remove_contents(int directory, int depth) {
    // The tree's top directory has depth 0, so directories down to depth 64 are emptied; one at
    // depth 65 gives ELOOP even if it is empty.
    if (depth > kMaxRemoveDepth)
        return ELOOP;
    // closedir closes the descriptor given to fdopendir. The duplicate lets the caller's
    // descriptor stay open for the fstatat and unlinkat calls here.
    int listing_fd = ::dup(directory);
    if (listing_fd < 0)
        return errno;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        int error = errno;
        ::close(listing_fd);
        return error;
    }
    int error = 0;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call, also after a continue, because the calls in the body may have set
    // it.
    for (errno = 0; dirent* entry = ::readdir(listing); errno = 0) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat status {};
        // Without following links, a link to a directory is not taken for a directory: the link is
        // unlinked and its target is left alone.
        if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
            break;
        }
        if (S_ISDIR(status.st_mode)) {
            // O_NOFOLLOW makes the open fail if the entry has become a symbolic link since fstatat
            // looked at it.
            FileDescriptor inner(
                open_plain(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
            if (!inner.valid()) {
                error = errno;
                break;
            }
            // The subdirectory must be empty before AT_REMOVEDIR can remove it below.
            if ((error = remove_contents(inner.get(), depth + 1)) != 0)
                break;
        }
        if (::unlinkat(directory, name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0) {
            error = errno;
            break;
        }
    }
    // Each break above has set error already, so this picks up only a failed readdir. It comes
    // before closedir, which may change errno.
    if (error == 0 && errno != 0)
        error = errno;
    ::closedir(listing);
    return error;
}

}  // namespace

std::expected<DirectoryHandle, int> DirectoryHandle::open(const fs::path& path, Resolve resolve) {
    // O_PATH needs no read permission on the directory and is enough as a base for the *at calls
    // and fstat, but not for reading entries.
    int fd = open_plain(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY, 0);
    if (fd < 0)
        return std::unexpected(errno);
    return DirectoryHandle(std::make_shared<const FileDescriptor>(fd), path, resolve);
}

std::expected<DirectoryHandle, int> DirectoryHandle::open_directory(
    const fs::path& relative) const {
    int fd = open_at(fd_->get(), resolve_, relative, O_PATH | O_DIRECTORY, 0);
    if (fd < 0)
        return std::unexpected(errno);
    // The new handle keeps this one's resolve mode, so a confined handle yields only confined
    // ones, each bounded by its own directory.
    return DirectoryHandle(std::make_shared<const FileDescriptor>(fd), path_ / relative, resolve_);
}

std::expected<FileDescriptor, int> DirectoryHandle::open_file(const fs::path& relative, int flags,
                                                              mode_t mode) const {
    int fd = open_at(fd_->get(), resolve_, relative, flags, mode);
    if (fd < 0)
        return std::unexpected(errno);
    return FileDescriptor(fd);
}

// "a/b/c" gives a handle on "a/b" and the name "c"; "c" alone gives a copy of this handle. A path
// ending in a slash, "." or ".." has no plain last name and gives EINVAL.
std::expected<std::pair<DirectoryHandle, std::string>, int> DirectoryHandle::parent_of(
    const fs::path& relative) const {
    std::string leaf = relative.filename().string();
    if (!is_plain_name(leaf))
        return std::unexpected(EINVAL);
    fs::path parent = relative.parent_path();
    if (parent.empty())
        return std::pair{*this, std::move(leaf)};
    auto directory = open_directory(parent);
    if (!directory)
        return std::unexpected(directory.error());
    return std::pair{std::move(*directory), std::move(leaf)};
}

std::expected<void, int> DirectoryHandle::make_directory(const fs::path& relative,
                                                         mode_t mode) const {
    auto parent = parent_of(relative);
    if (!parent)
        return std::unexpected(parent.error());
    if (::mkdirat(parent->first.fd(), parent->second.c_str(), mode) != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<void, int> DirectoryHandle::rename(const fs::path& from, const fs::path& to,
                                                 bool replace) const {
    auto source = parent_of(from);
    if (!source)
        return std::unexpected(source.error());
    auto dest = parent_of(to);
    if (!dest)
        return std::unexpected(dest.error());
    // The descriptors and names belong to source and dest, which live until the rename is done.
    const int from_dir = source->first.fd(), to_dir = dest->first.fd();
    const char* from_name = source->second.c_str();
    const char* to_name = dest->second.c_str();
    if (replace)
        return ::renameat(from_dir, from_name, to_dir, to_name) == 0 ? std::expected<void, int>{}
                                                                     : std::unexpected(errno);
    if (::renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE) == 0)
        return {};
    // EINVAL also comes from moving a directory into itself; the fallback then fails as well.
    if (errno != EINVAL)
        return std::unexpected(errno);
    // File systems without the flag: test, then rename.
    struct stat status {};
    // Links are not followed, so even a dangling symbolic link at the target counts as existing.
    if (::fstatat(to_dir, to_name, &status, AT_SYMLINK_NOFOLLOW) == 0)
        return std::unexpected(EEXIST);
    if (::renameat(from_dir, from_name, to_dir, to_name) != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<void, int> DirectoryHandle::remove(const fs::path& relative, bool directory) const {
    auto parent = parent_of(relative);
    if (!parent)
        return std::unexpected(parent.error());
    // unlinkat refuses a directory without AT_REMOVEDIR and a file with it, so the flag has to
    // match the kind of entry.
    if (::unlinkat(parent->first.fd(), parent->second.c_str(), directory ? AT_REMOVEDIR : 0) != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<void, int> DirectoryHandle::remove_tree(const fs::path& relative) const {
    auto parent = parent_of(relative);
    if (!parent)
        return std::unexpected(parent.error());
    const int parent_fd = parent->first.fd();
    const char* leaf = parent->second.c_str();
    struct stat status {};
    if (::fstatat(parent_fd, leaf, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno);
    // Only a directory needs emptying first; a file or a symbolic link goes straight to unlinkat.
    if (S_ISDIR(status.st_mode)) {
        FileDescriptor directory(
            open_plain(parent_fd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
        if (!directory.valid())
            return std::unexpected(errno);
        if (int error = remove_contents(directory.get(), 0); error != 0)
            return std::unexpected(error);
    }
    if (::unlinkat(parent_fd, leaf, S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0)
        return std::unexpected(errno);
    return {};
}

// Because parent_of refuses ".", the handle's own directory is examined through the overload
// without arguments.
std::expected<struct stat, int> DirectoryHandle::status(const fs::path& relative) const {
    auto parent = parent_of(relative);
    if (!parent)
        return std::unexpected(parent.error());
    struct stat result {};
    if (::fstatat(parent->first.fd(), parent->second.c_str(), &result, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno);
    return result;
}

std::expected<struct stat, int> DirectoryHandle::status() const {
    struct stat result {};
    if (::fstat(fd_->get(), &result) != 0)
        return std::unexpected(errno);
    return result;
}

std::expected<std::vector<std::string>, int> DirectoryHandle::list() const {
    // The handle's O_PATH descriptor cannot be read, so "." is opened anew for reading. This also
    // gives each call its own read position, starting at the first entry. Plain resolution
    // suffices, as "." cannot lead elsewhere.
    int fd = open_plain(fd_->get(), ".", O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0)
        return std::unexpected(errno);
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        // fdopendir takes over the descriptor only on success, so here it is closed by hand, after
        // errno is saved.
        int error = errno;
        ::close(fd);
        return std::unexpected(error);
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
        errno = 0;
    }
    int error = errno;
    ::closedir(listing);
    // A listing that broke off midway is reported as an error; the names gathered so far are
    // dropped.
    if (error != 0)
        return std::unexpected(error);
    return names;
}

}  // namespace acq
