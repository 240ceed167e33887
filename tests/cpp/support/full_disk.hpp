// A directory whose file system can be made full while a test runs. Where the test may mount
// (as root), the directory is a 1 MiB tmpfs of its own and `fill` fills it to the last page, so
// writes fail with ENOSPC as on a real full disk; elsewhere `fill` limits the process's file
// size instead (file_size_limit.hpp), so writes fail with EFBIG. `empty` lets writes succeed
// again. The directory is unmounted when the object goes.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "support/file_size_limit.hpp"

namespace testing_support {

class FullDisk {
  public:
    // `directory` must exist and be empty.
    explicit FullDisk(std::filesystem::path directory) : directory_(std::move(directory)) {
        mounted_ = ::mount("tmpfs", directory_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           "size=1m,mode=0755") == 0;
    }
    ~FullDisk() {
        limit_.reset();
        if (mounted_)
            ::umount2(directory_.c_str(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool mounted() const { return mounted_; }
    // The errno a write fails with while the disk is full.
    int full_error() const { return mounted_ ? ENOSPC : EFBIG; }

    void fill() {
        if (!mounted_) {
            limit_.emplace(4);
            return;
        }
        int fd = ::open((directory_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        0600);
        std::vector<char> block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        // The last partial page, if any.
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }

    void empty() {
        limit_.reset();
        if (mounted_)
            ::unlink((directory_ / ".filler").c_str());
    }

  private:
    std::filesystem::path directory_;
    bool mounted_ = false;
    std::optional<FileSizeLimit> limit_;
};

}  // namespace testing_support
