// Parsing and CSV export throughput for events of realistic size, next to a memcpy of the same
// bytes measured in the same run.
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "acq/calibration/corrections.hpp"
#include "acq/export/csv_export.hpp"
#include "acq/parsing/dispatch.hpp"
#include "acq/storage/acquisition.hpp"
#include "acq/storage/chunk_file.hpp"
#include "tests/cpp/acq/parsing/event_builders.hpp"

namespace {

namespace fs = std::filesystem;
using namespace acq::testing;
using Clock = std::chrono::steady_clock;

// Parameters and event must describe the same layout, since the parser built from `params` is run
// on `event`.
struct FamilyCase {
    const char* name;
    acq::Params params;
    Bytes event;
};

// The tavikv3 and pelorv2 rows use the same builder call, so they parse equal bytes under
// different settings. export_figures takes the first row, so reordering the list changes what it
// measures.
std::vector<FamilyCase> cases() {
    return {
        {"kelvicv3 4ch x 7win x 64", make_params("kelvicv3", 4, 8, 64),
         to_bytes(kelvicv3_words(4, 7, 64, 5, 8))},
        {"tavikv3 4ch x 4win x 64", make_params("tavikv3", 4, 256, 64),
         to_bytes(tavikv3_words(4, 4, 64))},
        {"pelorv2 4ch x 4win x 64", make_params("pelorv2", 4, 256, 64),
         to_bytes(tavikv3_words(4, 4, 64))},
        {"peloroc 8ch x 4win x 64", make_params("peloroc_pelor", 8, 256, 64),
         to_bytes(peloroc_words(2, 4, 4, 64))},
        {"falunv1 8ch x 4win x 32", make_params("falunv1_mokur2", 8, 64, 32),
         to_bytes(falunv1_words(8, 4))},
        {"gorvanv1 16ch x 1win x 64", make_params("gorvan", 16, 8, 64),
         to_bytes(gorvanv1_words(4, 64))},
    };
}

// Runs `once` (which handles `bytes` bytes) repeatedly for at least `seconds`; bytes per second.
double rate(std::size_t bytes, const std::function<void()>& once, double seconds = 0.4) {
    // The clock is read once per 64 calls, which keeps its cost out of short operations. At least
    // one batch runs however long it takes. For example, 64000 runs of 10000 bytes in 0.4 s give
    // 1.6e9 bytes per second.
    std::size_t runs = 0;
    const auto start = Clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        for (int k = 0; k < 64; ++k)
            once();
        runs += 64;
        elapsed = Clock::now() - start;
    } while (elapsed.count() < seconds);
    return static_cast<double>(bytes) * static_cast<double>(runs) / elapsed.count();
}

double megabytes(double bytes_per_second) {
    return bytes_per_second / 1e6;
}

// Results are folded into this volatile so that the optimiser cannot discard the work being timed.
volatile std::size_t g_sink = 0;

void parse_figures() {
    fmt::print("{:<28} {:>8} {:>12} {:>12} {:>14} {:>10} {:>10}\n", "family, event", "bytes",
               "memcpy MB/s", "parse MB/s", "events/s", "ratio", "per-event");
    for (const FamilyCase& c : cases()) {
        // Built once outside the timed loop, so the parse rate leaves out the cost of deriving
        // settings, which the per-event column includes.
        auto parser = *acq::EventParser::for_params(c.params);
        // An untimed trial run: the timed lambdas dereference their results without a check, so an
        // event that fails here must be skipped.
        if (!parser.parse(c.event)) {
            fmt::print("{}: the benchmark event does not parse\n", c.name);
            continue;
        }
        std::vector<std::uint8_t> copy(c.event.size());
        const double copy_rate = rate(c.event.size(), [&] {
            std::memcpy(copy.data(), c.event.data(), c.event.size());
            g_sink = g_sink + copy[copy.size() / 2];
        });
        const double parse_rate = rate(c.event.size(), [&] {
            auto event = parser.parse(c.event);
            g_sink = g_sink + acq::channel_lists(*event).data[0].size();
        });
        // Deriving the settings from Params on every event, as a one-shot parse does.
        const double fresh_rate = rate(c.event.size(), [&] {
            auto event = acq::parse_event(c.event, c.params);
            g_sink = g_sink + acq::channel_lists(*event).data[0].size();
        });
        // Events per second is the byte rate over the event size: 1e9 bytes/s with 10000-byte
        // events is 100000 events/s.
        fmt::print("{:<28} {:>8} {:>12.0f} {:>12.0f} {:>14.0f} {:>9.3f}x {:>9.0f}\n", c.name,
                   c.event.size(), megabytes(copy_rate), megabytes(parse_rate),
                   parse_rate / static_cast<double>(c.event.size()), parse_rate / copy_rate,
                   megabytes(fresh_rate));
    }
    fmt::print(
        "(ratio: parse over memcpy of the same bytes; per-event: MB/s when the settings are\n"
        " derived from Params for every event)\n\n");
}

// Stores 4000 copies of one event, then times copying the raw bytes, reading the events back and
// exporting them. All three rates are based on the same raw byte count, which makes their ratios
// comparable.
void export_figures() {
    const std::size_t kEvents = 4000;
    const fs::path dir = fs::temp_directory_path() / fmt::format("vesk_parse_bench.{}", ::getpid());
    // Clears leftovers under the same process id, since stray files in `out` would be added to the
    // CSV size below.
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    const FamilyCase c = cases()[0];
    acq::Metadata metadata;
    metadata.params = c.params;
    auto acquisition = *acq::Acquisition::create(dir / "bench", metadata);
    {
        // The block destroys the writer before any event is read back.
        auto writer = *acq::WriteChunkFileBuilder().metadata("bench").open(acquisition.path(), 0);
        for (std::size_t i = 0; i < kEvents; ++i)
            (void)writer.write(c.event);
    }
    std::vector<std::uint64_t> numbers(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i)
        numbers[i] = i;
    const std::size_t raw_bytes = kEvents * c.event.size();

    std::vector<std::uint8_t> copy(raw_bytes);
    std::vector<std::uint8_t> source(raw_bytes, 1);
    const double copy_rate =
        rate(raw_bytes, [&] { std::memcpy(copy.data(), source.data(), raw_bytes); });
    // One call reads all 4000 events, and rate makes at least 64 calls, so no fewer than 256000
    // reads are timed even if that exceeds the requested second.
    const double read_rate = rate(
        raw_bytes,
        [&] {
            for (std::uint64_t i : numbers)
                g_sink = g_sink + acquisition.get(i)->size();
        },
        1.0);
    const acq::Corrections corrections(c.params);
    const double export_rate = rate(
        raw_bytes,
        [&] {
            (void)acq::export_csv_from_acq(acquisition, numbers, dir / "out", corrections, 1000);
        },
        2.0);
    // Summed after the timed exports and treated as the output of a single export of `raw_bytes`.
    std::uintmax_t csv_bytes = 0;
    for (const auto& entry : fs::directory_iterator(dir / "out"))
        csv_bytes += entry.file_size();
    fmt::print("CSV export of {} events ({}, {:.1f} MB raw, {:.1f} MB of CSV):\n", kEvents, c.name,
               raw_bytes / 1e6, static_cast<double>(csv_bytes) / 1e6);
    fmt::print("  memcpy of the raw bytes      {:>8.0f} MB/s\n", megabytes(copy_rate));
    fmt::print("  reading the events (get)     {:>8.0f} MB/s\n", megabytes(read_rate));
    // The CSV rate is the raw rate scaled by the size ratio: 100 MB/s raw with three times as much
    // CSV prints as 300 MB/s.
    fmt::print(
        "  export (read, parse, write)  {:>8.1f} MB/s raw, {:.1f} MB/s CSV written, "
        "{:.0f} events/s; {:.4f}x memcpy, {:.3f}x reading alone\n",
        megabytes(export_rate),
        megabytes(export_rate) * static_cast<double>(csv_bytes) / static_cast<double>(raw_bytes),
        export_rate / static_cast<double>(c.event.size()), export_rate / copy_rate,
        export_rate / read_rate);
    fs::remove_all(dir);
}

}  // namespace

int main() {
    parse_figures();
    export_figures();
    return 0;
}
