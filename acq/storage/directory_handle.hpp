// A directory held open, and every file operation below it resolved from that handle rather
// than from a path. A confined handle resolves names with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS): ".." and symbolic links may move about below the directory but never
// out of it (EXDEV), however the tree is changed between two calls, and a directory swapped for
// a symbolic link after it was opened redirects nothing. A plain handle resolves names as
// open(2) would; the reader uses it for the paths its users give it.
// Copies share the descriptor. Failures give the errno.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "acq/storage/file_descriptor.hpp"

namespace acq {

enum class Resolve {
    Beneath,  // names stay below the directory
    Plain,    // names are followed wherever they lead
};

class DirectoryHandle {
  public:
    // The directory at `path` (symbolic links on the way followed: the path is the caller's own).
    static std::expected<DirectoryHandle, int> open(const std::filesystem::path& path,
                                                    Resolve resolve);

    // The directory `relative` below this one ("." is this one again).
    std::expected<DirectoryHandle, int> open_directory(const std::filesystem::path& relative) const;

    // ::open of `relative` below this directory, with O_CLOEXEC added, retried when interrupted.
    std::expected<FileDescriptor, int> open_file(const std::filesystem::path& relative, int flags,
                                                 mode_t mode = 0666) const;

    // mkdir of `relative` (its parent must exist).
    std::expected<void, int> make_directory(const std::filesystem::path& relative,
                                            mode_t mode = 0777) const;

    // Renames `from` to `to`, both below this directory. Without `replace`, an existing `to` of
    // any kind (even an empty directory) gives EEXIST.
    std::expected<void, int> rename(const std::filesystem::path& from,
                                    const std::filesystem::path& to, bool replace) const;

    // Removes the file (or, with `directory`, the empty directory) `relative`.
    std::expected<void, int> remove(const std::filesystem::path& relative,
                                    bool directory = false) const;

    // Removes `relative` and everything below it; symbolic links are removed, not followed.
    std::expected<void, int> remove_tree(const std::filesystem::path& relative) const;

    // The status of `relative` itself (a symbolic link is not followed).
    std::expected<struct stat, int> status(const std::filesystem::path& relative) const;

    // The status of this directory.
    std::expected<struct stat, int> status() const;

    // The names of the entries of this directory, in listing order, without "." and "..".
    std::expected<std::vector<std::string>, int> list() const;

    // The path the handle was opened by, joined with the names below it: for messages and
    // answers only, never used to reach a file.
    const std::filesystem::path& path() const { return path_; }

    Resolve resolve() const { return resolve_; }
    int fd() const { return fd_->get(); }

  private:
    DirectoryHandle(std::shared_ptr<const FileDescriptor> fd, std::filesystem::path path,
                    Resolve resolve)
        : fd_(std::move(fd)), path_(std::move(path)), resolve_(resolve) {}

    // The parent directory of `relative` and its last component.
    std::expected<std::pair<DirectoryHandle, std::string>, int> parent_of(
        const std::filesystem::path& relative) const;

    std::shared_ptr<const FileDescriptor> fd_;
    std::filesystem::path path_;
    Resolve resolve_;
};

// True when two statuses describe the same file.
inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace acq
