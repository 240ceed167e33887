// Appends events through WriteChunkFile, with direct I/O and through the page cache, and, as the
// references, through a plain buffered write() loop of the same bytes (8192-byte buffer, larger
// events written directly) and a plain O_DIRECT loop (1 MiB aligned buffer). Every run ends with
// fdatasync, so each figure is the rate at which the bytes reach the disk, not the page cache.
// Prints MB/s of each and the writer's ratio to its reference; runs alternate between the four
// and the median of each is reported. The files go to the directory given as the first argument
// (default: the current directory), which should be on the disk to be measured: tmpfs takes no
// direct I/O, and the writer then falls back to the page cache (the output says so).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "acq/storage/chunk_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTotalBytes = 128u << 20;  // per run
constexpr std::size_t kReferenceBuffer = 8192;
constexpr std::size_t kDirectBuffer = 1u << 20;
constexpr std::size_t kDirectAlignment = 4096;
constexpr int kRuns = 5;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// write() may take fewer bytes than asked, so the loop advances until nothing is left. A size of
// zero makes no system call, which plain_loop relies on when it flushes an empty buffer.
void write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written <= 0) {
            std::perror("write");
            std::exit(1);
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

// The reference: what a program does that just appends the events to one file.
double plain_loop(const fs::path& file, const std::vector<std::uint8_t>& event, std::size_t count) {
    auto start = Clock::now();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    std::vector<std::uint8_t> buffer(kReferenceBuffer);
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (used + event.size() > buffer.size()) {
            write_all(fd, buffer.data(), used);
            used = 0;
        }
        if (event.size() >= buffer.size()) {
            write_all(fd, event.data(), event.size());
        } else {
            std::memcpy(buffer.data() + used, event.data(), event.size());
            used += event.size();
        }
    }
    write_all(fd, buffer.data(), used);
    ::fdatasync(fd);
    ::close(fd);
    return seconds_since(start);
}

void write_all_at(int fd, const std::uint8_t* bytes, std::size_t size, off_t offset) {
    while (size > 0) {
        ssize_t written = ::pwrite(fd, bytes, size, offset);
        if (written <= 0) {
            std::perror("pwrite");
            std::exit(1);
        }
        bytes += written;
        offset += written;
        size -= static_cast<std::size_t>(written);
    }
}

// The direct reference: the events copied into one aligned buffer written whole with O_DIRECT,
// the last part padded, the file cut to its content.
double plain_direct_loop(const fs::path& file, const std::vector<std::uint8_t>& event,
                         std::size_t count) {
    auto start = Clock::now();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DIRECT, 0666);
    if (fd < 0) {
        std::perror("open O_DIRECT");
        std::exit(1);
    }
    auto* buffer = static_cast<std::uint8_t*>(std::aligned_alloc(kDirectAlignment, kDirectBuffer));
    std::size_t used = 0;
    off_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t done = 0; done < event.size();) {
            const std::size_t step = std::min(event.size() - done, kDirectBuffer - used);
            std::memcpy(buffer + used, event.data() + done, step);
            used += step;
            done += step;
            if (used == kDirectBuffer) {
                write_all_at(fd, buffer, used, offset);
                offset += static_cast<off_t>(used);
                used = 0;
            }
        }
    }
    const std::size_t padded = (used + kDirectAlignment - 1) / kDirectAlignment * kDirectAlignment;
    std::memset(buffer + used, 0, padded - used);
    write_all_at(fd, buffer, padded, offset);
    if (::ftruncate(fd, offset + static_cast<off_t>(used)) != 0)
        std::perror("ftruncate");
    ::fdatasync(fd);
    ::close(fd);
    std::free(buffer);
    return seconds_since(start);
}

bool direct_taken = false;

double chunk_writer(const fs::path& directory, const std::vector<std::uint8_t>& event,
                    std::size_t count, acq::DirectIo mode) {
    auto start = Clock::now();
    {
        auto writer = acq::WriteChunkFileBuilder()
                          .metadata(std::string_view("params: {}\nregisters: {}\n"))
                          .capacity(2 * kTotalBytes)
                          .direct_io(mode)
                          .open(directory, 0);
        if (!writer) {
            std::fprintf(stderr, "open: %s\n", writer.error().debug().c_str());
            std::exit(1);
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (auto written = writer->write(event); !written) {
                std::fprintf(stderr, "write: %s\n", written.error().debug().c_str());
                std::exit(1);
            }
        }
        if (mode == acq::DirectIo::Auto)
            direct_taken = writer->direct();
        if (auto synced = writer->sync(); !synced) {
            std::fprintf(stderr, "sync: %s\n", synced.error().debug().c_str());
            std::exit(1);
        }
    }  // dropping the writer finalises the chunk
    return seconds_since(start);
}

// Takes a copy because sorting reorders it. The list must not be empty; with kRuns odd, the result
// is the true middle value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void run(const fs::path& directory, std::size_t event_size) {
    std::vector<std::uint8_t> event(event_size);
    for (std::size_t i = 0; i < event.size(); ++i)
        event[i] = static_cast<std::uint8_t>(i * 31);
    std::size_t count = kTotalBytes / event_size;
    std::vector<double> plain, plain_direct, buffered, direct;
    auto chunk = [&](acq::DirectIo mode) {
        const double seconds = chunk_writer(directory, event, count, mode);
        fs::remove(directory / "0.bin");
        fs::remove(directory / "0.idx");
        return seconds;
    };
    for (int run = 0; run < kRuns; ++run) {
        direct.push_back(chunk(acq::DirectIo::Auto));
        buffered.push_back(chunk(acq::DirectIo::Off));
        plain.push_back(plain_loop(directory / "plain.bin", event, count));
        fs::remove(directory / "plain.bin");
        plain_direct.push_back(plain_direct_loop(directory / "plain.bin", event, count));
        fs::remove(directory / "plain.bin");
    }
    const double megabytes = static_cast<double>(count * event_size) / 1e6;
    auto rate = [&](const std::vector<double>& times) { return megabytes / median(times); };
    std::printf(
        "%6zu B events: WriteChunkFile direct %7.1f MB/s, plain O_DIRECT loop %7.1f MB/s, "
        "ratio %5.1f %%%s\n",
        event_size, rate(direct), rate(plain_direct), 100.0 * rate(direct) / rate(plain_direct),
        direct_taken ? "" : " (direct I/O refused here: the writer used the page cache)");
    std::printf(
        "%6zu B events: WriteChunkFile buffered %5.1f MB/s, plain write() loop %8.1f MB/s, "
        "ratio %5.1f %%\n",
        event_size, rate(buffered), rate(plain), 100.0 * rate(buffered) / rate(plain));
    std::printf("%6zu B events: direct / buffered WriteChunkFile %.2fx\n", event_size,
                rate(direct) / rate(buffered));
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path parent = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    fs::path directory = parent / ("chunk_writer_bench." + std::to_string(::getpid()));
    fs::create_directories(directory);
    std::printf(
        "%zu MiB per run, each ending with fdatasync, median of %d runs each, files in %s\n",
        kTotalBytes >> 20, kRuns, directory.c_str());
    for (std::size_t size : {1024u, 16384u})
        run(directory, size);
    fs::remove_all(directory);
    return 0;
}
