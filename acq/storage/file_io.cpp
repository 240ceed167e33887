/*
 * Wraps POSIX file calls so that failures come back as an errno value instead of through the
 * global. Calls that transfer data loop until the whole request is done, since the system may move
 * fewer bytes than asked, and start again after EINTR. read_at and write_all_at take an explicit
 * offset and leave the file position alone, while read_to_end and write_all start at the position
 * and advance it. enable_direct_io finds the alignment a file needs and then switches O_DIRECT on
 * through set_direct_io.
 */
#include "acq/storage/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>

namespace acq {

std::expected<FileDescriptor, int> open_file(const std::filesystem::path& path, int flags,
                                             mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(errno);
    return FileDescriptor(fd);
}

std::expected<std::size_t, int> read_at(const FileDescriptor& file, std::span<std::uint8_t> out,
                                        std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t got = ::pread(file.get(), out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(errno);
        // End of file is not an error: asking for 100 bytes when 60 are left returns 60, so
        // callers must compare the result with the size they wanted.
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::expected<std::string, int> read_to_end(const FileDescriptor& file) {
    std::string content;
    char block[65536];
    for (;;) {
        ssize_t got = ::read(file.get(), block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(errno);
        if (got == 0)
            return content;
        content.append(block, static_cast<std::size_t>(got));
    }
}

std::expected<void, int> write_all(const FileDescriptor& file,
                                   std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // A write that returns 0 for a non-empty request sets no errno and could repeat forever,
        // so it is reported as EIO.
        if (written <= 0)
            return std::unexpected(written < 0 ? errno : EIO);
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, int> write_all_at(const FileDescriptor& file,
                                      std::span<const std::uint8_t> first,
                                      std::span<const std::uint8_t> second, std::uint64_t offset) {
    // iovec has no const form; pwritev only reads the bytes, so the cast never leads to a change
    // in them.
    iovec parts[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                      {const_cast<std::uint8_t*>(second.data()), second.size()}};
    return write_all_at(file, parts, offset);
}

// Uses up the caller's array: after a partial write the entries are advanced in place, so `parts`
// cannot be used again afterwards.
std::expected<void, int> write_all_at(const FileDescriptor& file, std::span<iovec> parts,
                                      std::uint64_t offset) {
    iovec* next = parts.data();
    auto count = static_cast<int>(parts.size());
    while (count > 0) {
        // With only empty parts left, pwritev would return 0 and be taken for an error, so they
        // are skipped first.
        if (next->iov_len == 0) {
            ++next;
            --count;
            continue;
        }
        ssize_t written = ::pwritev(file.get(), next, count, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return std::unexpected(written < 0 ? errno : EIO);
        offset += static_cast<std::uint64_t>(written);
        // Steps over what was written: with parts of 10 and 20 bytes and 15 written, the first is
        // used up and the second has 15 left, starting 5 bytes in.
        for (auto left = static_cast<std::size_t>(written); left > 0;) {
            std::size_t step = std::min(left, next->iov_len);
            next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + step;
            next->iov_len -= step;
            left -= step;
            // When the write ends exactly at a part's end, `next` stays on that empty part and the
            // outer loop skips it, so it is never read past the last part.
            if (next->iov_len == 0 && left > 0) {
                ++next;
                --count;
            }
        }
    }
    return {};
}

std::expected<std::size_t, int> enable_direct_io(const FileDescriptor& file) {
    // A file system that can write this file directly says so, with the alignment it needs.
    struct statx status {};
    if (::statx(file.get(), "", AT_EMPTY_PATH, STATX_DIOALIGN, &status) != 0)
        return std::unexpected(errno);
    // A missing mask bit means the kernel did not report the alignment; an offset alignment of 0
    // means this file does not support direct I/O.
    if ((status.stx_mask & STATX_DIOALIGN) == 0 || status.stx_dio_offset_align == 0)
        return std::unexpected(EINVAL);
    constexpr std::size_t kPage = 4096;
    // Among powers of two the largest is a multiple of the others, so one value serves offsets and
    // memory: 4096, 512 and 512 give 4096.
    const std::size_t alignment =
        std::max<std::size_t>({kPage, status.stx_dio_offset_align, status.stx_dio_mem_align});
    // The writers' buffers are a few MiB: an alignment they cannot divide is no use to them.
    if (!std::has_single_bit(alignment) || alignment > (std::size_t{1} << 20))
        return std::unexpected(EINVAL);
    if (auto set = set_direct_io(file, true); !set)
        return std::unexpected(set.error());
    return alignment;
}

// Status flags belong to the open file description, so the change also reaches descriptors
// duplicated from this one. The current flags are read first to keep the others as they are.
std::expected<void, int> set_direct_io(const FileDescriptor& file, bool on) {
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) != 0)
        return std::unexpected(errno);
    return {};
}

// The copy is closed on its own but shares the file position and status flags, O_DIRECT included,
// with the original.
std::expected<FileDescriptor, int> duplicate(const FileDescriptor& file) {
    const int copy = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return std::unexpected(errno);
    return FileDescriptor(copy);
}

std::expected<std::uint64_t, int> file_size(const FileDescriptor& file) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return std::unexpected(errno);
    return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace acq
