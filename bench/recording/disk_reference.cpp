// disk_reference: the disk's sustained write rate, the ceiling for any recording to it.
//
//   disk_reference --path FILE [--seconds 30] [--max-bytes N] [--block-bytes 8388608] [--cpu -1]
//
// Appends blocks of non-zero bytes to FILE with write() for --seconds, or until --max-bytes
// are written (a fast disk would fill up), then fsync()s and removes it. Prints one JSON line:
// bytes written, the seconds the writes took, the seconds with the fsync, and the slowest single
// write (a writeback stall).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/recording/process_tools.hpp"

int main(int argc, char** argv) {
    using namespace recording;
    using Clock = std::chrono::steady_clock;
    pin_to_cpu(std::atoi(option(argc, argv, "--cpu", "-1").c_str()));
    const std::string path = option(argc, argv, "--path", "");
    const double seconds = std::stod(option(argc, argv, "--seconds", "30"));
    const std::size_t block = std::stoull(option(argc, argv, "--block-bytes", "8388608"));
    const std::uint64_t most = std::stoull(option(argc, argv, "--max-bytes", "0")) ?: UINT64_MAX;
    if (path.empty() || block == 0) {
        std::fprintf(stderr, "usage: disk_reference --path FILE [--seconds S] [--block-bytes N]\n");
        return 2;
    }
    std::vector<std::uint8_t> bytes(block);
    for (std::size_t i = 0; i < block; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("open");

    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::uint64_t written = 0;
    double slowest = 0;
    while (Clock::now() < end && written + block <= most) {
        const auto before = Clock::now();
        for (std::size_t done = 0; done < block;) {
            const ssize_t n = ::write(fd, bytes.data() + done, block - done);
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
        "%.3f}\n",
        static_cast<unsigned long long>(written), writing, total, slowest);
    return 0;
}
