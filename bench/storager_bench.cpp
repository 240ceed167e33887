// Events per second through the storage worker's storager thread into a real acquisition (the
// events pushed on the events channel by a producer in batches of 64, as the package worker
// sends the events cut from about 96 KB of the board's stream), next to the chunk writer alone
// appending the same events one by one in the same run, and their ratio. The storage worker runs
// with each durability policy (periodic, never) on each write path (direct I/O, page cache), and
// the ratios between them are printed. Median of several runs. The acquisitions go to the
// directory given as the first argument (default: the current directory), which should be on
// the disk to be measured (tmpfs takes no direct I/O; the output says when it was refused).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acq/storage/acquisition.hpp"
#include "acq/storage/chunk_file.hpp"
#include "daq/util/channel.hpp"
#include "daq/workers/storager.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEventBytes = 1536;
constexpr std::size_t kEvents = 80000;  // about 120 MB per run
// 80000 events split into 1250 full batches of 64, so no short batch ends a run.
constexpr std::size_t kEventsPerBatch = 64;
// Odd, so the median is one measured run: index 5 / 2 = 2 of the sorted times.
constexpr int kRuns = 5;
constexpr std::string_view kMetadata = "params: {}\nregisters: {}\n";

// The name and run number together give each run its own directory. The temporary stream closes at
// the end of its statement, so the metadata is on file before anyone opens the acquisition.
fs::path fresh_acquisition(const fs::path& root, int run, const char* what) {
    fs::path path = root / (std::string(what) + std::to_string(run));
    fs::create_directories(path);
    std::ofstream(path / "metadata.yml") << kMetadata;
    return path;
}

double storager_run(const fs::path& directory, const std::vector<Bytes>& events,
                    daq::workers::storager::StorageSettings settings) {
    auto [events_tx, events_rx] = daq::util::make_channel<daq::workers::EventBatch>();
    auto stop = daq::workers::storager::make_stop_flag();
    auto acquisition = acq::Acquisition::open(directory);
    if (!acquisition) {
        std::fprintf(stderr, "open: %s\n", acquisition.error().debug().c_str());
        std::exit(1);
    }
    auto start = Clock::now();
    std::thread storager([&, rx = std::move(events_rx)]() mutable {
        daq::workers::storager::run_storager_impl(std::move(rx), stop, std::move(*acquisition),
                                                  settings, daq::workers::make_pipeline_stats());
    });
    for (std::size_t first = 0; first < events.size(); first += kEventsPerBatch) {
        const std::size_t count = std::min(kEventsPerBatch, events.size() - first);
        events_tx.send(daq::workers::EventBatch::joined(std::span(events).subspan(first, count)));
    }
    events_tx.reset();  // the storager writes what is queued, finalises and ends
    storager.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool direct_taken = false;

double writer_run(const fs::path& directory, const std::vector<Bytes>& events) {
    auto start = Clock::now();
    {
        auto writer = acq::WriteChunkFileBuilder().metadata(kMetadata).open(directory, 0);
        if (!writer) {
            std::fprintf(stderr, "open: %s\n", writer.error().debug().c_str());
            std::exit(1);
        }
        direct_taken = writer->direct();
        for (const Bytes& event : events)
            if (!writer->write(event)) {
                std::fprintf(stderr, "write failed\n");
                std::exit(1);
            }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reopens the directory to count what was stored; an unreadable length becomes 0, which cannot
// match kEvents.
std::uint64_t stored_events(const fs::path& directory) {
    return acq::Acquisition::open(directory)->len().value_or(0);
}

// Takes a copy, so sorting leaves the caller's list in run order. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Variant {
    const char* name;
    acq::DirectIo direct_io;
    daq::workers::storager::Durability durability;
    std::vector<double> times;
};

}  // namespace

int main(int argc, char** argv) {
    using daq::workers::storager::Durability;
    const fs::path parent = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    const fs::path root = parent / ("storager_bench." + std::to_string(::getpid()));
    fs::create_directories(root);
    std::mt19937_64 random(1);
    std::vector<Bytes> events(kEvents, Bytes(kEventBytes));
    for (Bytes& event : events)
        for (auto& byte : event)
            byte = static_cast<std::uint8_t>(random());

    Variant variants[] = {
        {"direct, periodic (default)", acq::DirectIo::Auto, Durability::Periodic, {}},
        {"direct, never", acq::DirectIo::Auto, Durability::Never, {}},
        {"page cache, periodic", acq::DirectIo::Off, Durability::Periodic, {}},
        {"page cache, never", acq::DirectIo::Off, Durability::Never, {}},
    };
    std::vector<double> writer;
    for (int run = 0; run < kRuns; ++run) {
        for (Variant& variant : variants) {
            const fs::path through_worker = fresh_acquisition(root, run, "storager");
            daq::workers::storager::StorageSettings settings;
            settings.direct_io = variant.direct_io;
            settings.durability = variant.durability;
            variant.times.push_back(storager_run(through_worker, events, settings));
            if (stored_events(through_worker) != kEvents) {
                std::fprintf(stderr, "events missing\n");
                return 1;
            }
            fs::remove_all(through_worker);
        }
        const fs::path alone = fresh_acquisition(root, run, "writer");
        writer.push_back(writer_run(alone, events));
        if (stored_events(alone) != kEvents) {
            std::fprintf(stderr, "events missing\n");
            return 1;
        }
        fs::remove_all(alone);
    }
    fs::remove_all(root);
    const double mb = kEvents * kEventBytes / 1e6;
    auto rate = [&](const std::vector<double>& times) { return kEvents / median(times); };
    std::printf("%zu events of %zu bytes per run, median of %d runs, files in %s%s\n", kEvents,
                kEventBytes, kRuns, root.c_str(),
                direct_taken ? "" : " (direct I/O refused here: every run used the page cache)");
    for (const Variant& variant : variants)
        std::printf("storage worker, %-27s %9.0f events/s (%6.0f MB/s)\n", variant.name,
                    rate(variant.times), mb / median(variant.times));
    std::printf("chunk writer alone (default path):          %9.0f events/s (%6.0f MB/s)\n",
                rate(writer), mb / median(writer));
    std::printf("ratio, storage worker default / chunk writer: %6.1f %%\n",
                100.0 * rate(variants[0].times) / rate(writer));
    std::printf("periodic / never: direct %.2fx, page cache %.2fx\n",
                rate(variants[0].times) / rate(variants[1].times),
                rate(variants[2].times) / rate(variants[3].times));
    std::printf("direct / page cache: periodic %.2fx, never %.2fx\n",
                rate(variants[0].times) / rate(variants[2].times),
                rate(variants[1].times) / rate(variants[3].times));
    return 0;
}
