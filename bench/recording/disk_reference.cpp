// disk_reference: the disk's sustained write rate, the ceiling for any recording to it.
//
//   disk_reference --path FILE [--seconds 30] [--max-bytes N] [--block-bytes 8388608] [--direct]
//                  [--cpu -1]
//
// Appends blocks of non-zero bytes to FILE with write() for --seconds, or until --max-bytes
// are written (a fast disk would fill up), then fsync()s and removes it. With --direct the file
// is opened with O_DIRECT and the block is aligned for it, so the writes bypass the page cache
// (reference c'); a file system that refuses O_DIRECT gets buffered writes, and the JSON line
// says so. Prints one JSON line: bytes written, the seconds the writes took, the seconds with
// the fsync, the slowest single write (a writeback stall) and whether the writes were direct.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "bench/recording/process_tools.hpp"

namespace {

// FILE opened for appending, with O_DIRECT where asked and taken.
int open_file(const std::string& path, bool direct, bool& is_direct) {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    is_direct = direct;
    int fd = direct ? ::open(path.c_str(), flags | O_DIRECT, 0644) : -1;
    if (fd < 0 && direct && errno != EINVAL)
        recording::fail("open");
    if (fd < 0) {
        is_direct = false;
        fd = ::open(path.c_str(), flags, 0644);
    }
    if (fd < 0)
        recording::fail("open");
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace recording;
    using Clock = std::chrono::steady_clock;
    pin_to_cpus(option(argc, argv, "--cpu", "-1"));
    const std::string path = option(argc, argv, "--path", "");
    const double seconds = std::stod(option(argc, argv, "--seconds", "30"));
    const std::size_t block = std::stoull(option(argc, argv, "--block-bytes", "8388608"));
    const std::uint64_t most = std::stoull(option(argc, argv, "--max-bytes", "0")) ?: UINT64_MAX;
    const bool direct = flag(argc, argv, "--direct");
    if (path.empty() || block == 0 || block % kDirectAlignment != 0) {
        std::fprintf(stderr,
                     "usage: disk_reference --path FILE [--seconds S] [--block-bytes N (a "
                     "multiple of 4096)] [--direct]\n");
        return 2;
    }
    AlignedBytes bytes = aligned_bytes(block);
    for (std::size_t i = 0; i < block; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    bool is_direct = false;
    const int fd = open_file(path, direct, is_direct);

    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::uint64_t written = 0;
    double slowest = 0;
    while (Clock::now() < end && written + block <= most) {
        const auto before = Clock::now();
        for (std::size_t done = 0; done < block;) {
            const ssize_t n = ::write(fd, bytes.get() + done, block - done);
            if (n < 0 && errno != EINTR)
                fail("write");
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - before).count());
        written += block;
    }
    const double writing = std::chrono::duration<double>(Clock::now() - start).count();
    if (::fsync(fd) != 0)
        fail("fsync");
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    ::unlink(path.c_str());
    std::printf(
        "{\"bytes\": %llu, \"write_seconds\": %.3f, \"seconds\": %.3f, \"slowest_write\": "
        "%.3f, \"direct\": %s}\n",
        static_cast<unsigned long long>(written), writing, total, slowest,
        is_direct ? "true" : "false");
    return 0;
}
