// Appends events through WriteChunkFile and, as the reference, through a plain buffered write()
// loop of the same bytes (8192-byte buffer, larger events written directly), and prints MB/s of
// both and their ratio. Runs alternate between the two and the median of each is reported.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "acq/storage/chunk_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Divides evenly by both event sizes that main passes: 131072 events of 1024 bytes or 8192 events
// of 16384 bytes.
constexpr std::size_t kTotalBytes = 128u << 20;  // per run
constexpr std::size_t kReferenceBuffer = 8192;
constexpr int kRuns = 7;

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
        // Flushing before the event is stored or written directly keeps the bytes in order. With
        // 1024-byte events, eight fill the buffer exactly and the ninth triggers the flush; with
        // 16384-byte events `used` stays 0 and the flush does nothing.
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
    // Writes out the tail that never filled the buffer; without it the reference would write fewer
    // bytes than it is credited with.
    write_all(fd, buffer.data(), used);
    ::close(fd);
    return seconds_since(start);
}

double chunk_writer(const fs::path& directory, const std::vector<std::uint8_t>& event,
                    std::size_t count) {
    // The clock starts before the chunk is opened and is read after the inner block ends, so
    // creating and finalising the files count towards the writer's time, as open and close do for
    // the reference.
    auto start = Clock::now();
    {
        auto writer = acq::WriteChunkFileBuilder()
                          .metadata(std::string_view("params: {}\nregisters: {}\n"))
                          .capacity(2 * kTotalBytes)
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
    }  // dropping the writer finalises the chunk
    return seconds_since(start);
}

// Takes a copy because sorting reorders it. The list must not be empty; with kRuns odd, the result
// is the true middle value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Times both writers on the same event and count. Files are removed between the timed calls, so
// each run starts with no file in place and the deletion is not measured.
void run(const fs::path& directory, std::size_t event_size) {
    std::vector<std::uint8_t> event(event_size);
    for (std::size_t i = 0; i < event.size(); ++i)
        event[i] = static_cast<std::uint8_t>(i * 31);
    std::size_t count = kTotalBytes / event_size;
    std::vector<double> reference_times, writer_times;
    for (int run = 0; run < kRuns; ++run) {
        writer_times.push_back(chunk_writer(directory, event, count));
        fs::remove(directory / "0.bin");
        fs::remove(directory / "0.idx");
        reference_times.push_back(plain_loop(directory / "plain.bin", event, count));
        fs::remove(directory / "plain.bin");
    }
    // Megabytes here are 10^6 bytes, so a full run is about 134.2 MB, and a median of 0.1 s prints
    // as about 1342 MB/s.
    double megabytes = static_cast<double>(count * event_size) / 1e6;
    double reference = megabytes / median(reference_times);
    double writer = megabytes / median(writer_times);
    std::printf(
        "%6zu B events: WriteChunkFile %8.1f MB/s, plain write() loop %8.1f MB/s, "
        "ratio %5.1f %%\n",
        event_size, writer, reference, 100.0 * writer / reference);
}

}  // namespace

int main() {
    // The process id in the name keeps benchmarks running at the same time out of each other's
    // files.
    fs::path directory =
        fs::temp_directory_path() / ("chunk_writer_bench." + std::to_string(::getpid()));
    fs::create_directories(directory);
    std::printf("%zu MiB per run, median of %d runs each, files in %s\n", kTotalBytes >> 20, kRuns,
                directory.c_str());
    for (std::size_t size : {1024u, 16384u})
        run(directory, size);
    fs::remove_all(directory);
    return 0;
}
