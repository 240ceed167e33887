// Cuts a stream of 1.5 KiB events (4-byte event stop word, 2-byte answer stop word, random
// payload) with the packager's cutting pass, fed in 64 KiB arrivals as the packager loop sees
// them, and prints GB/s next to a plain memchr scan of the same buffer for the event stop word's
// first byte (what any stop-word search must at least do) and the ratio. Median of several runs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "daq/workers/packager_packages.hpp"

namespace {

using daq::workers::packager::Bytes;
using daq::workers::packager::PackageBuffer;
using daq::workers::packager::PackagerConfig;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEventBytes = 1536;
constexpr std::size_t kStreamBytes = 96u << 20;
constexpr std::size_t kArrivalBytes = 64u << 10;
constexpr int kRuns = 7;

const Bytes kEventStop = {0x5A, 0xA5, 0xC3, 0x3C};
const Bytes kAnswerStop = {0xE7, 0x7E};

bool contains(const std::uint8_t* at, std::size_t size, const Bytes& word) {
    return std::search(at, at + size, word.begin(), word.end()) != at + size;
}

// Events of random bytes, each ending in the event stop word; no stop word inside a payload.
Bytes make_stream() {
    std::mt19937_64 random(42);
    Bytes stream;
    stream.reserve(kStreamBytes + kEventBytes);
    while (stream.size() < kStreamBytes) {
        const std::size_t start = stream.size();
        for (std::size_t i = 0; i + kEventStop.size() < kEventBytes; ++i)
            stream.push_back(static_cast<std::uint8_t>(random()));
        stream.insert(stream.end(), kEventStop.begin(), kEventStop.end());
        const std::uint8_t* event = stream.data() + start;
        if (contains(event, kEventBytes - 1, kEventStop) ||
            contains(event, kEventBytes, kAnswerStop))
            stream.resize(start);  // draw this event again
    }
    return stream;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The packager loop's work without the channels: append an arrival, cut, drop what was cut.
double cut_stream(const Bytes& stream, const PackagerConfig& config, std::size_t& events) {
    auto start = Clock::now();
    PackageBuffer buffer;
    std::size_t searched = 0;
    events = 0;
    for (std::size_t at = 0; at < stream.size(); at += kArrivalBytes) {
        const std::size_t size = std::min(kArrivalBytes, stream.size() - at);
        buffer.append({stream.data() + at, size});
        auto cut = daq::workers::packager::packages(buffer.bytes(), config, searched);
        buffer.consume(cut.consumed);
        searched = buffer.size();
        events += cut.events.size();
    }
    return seconds(Clock::now() - start);
}

// Every occurrence of `byte`, one memchr call per occurrence.
double memchr_scan(const Bytes& stream, std::uint8_t byte, std::size_t& hits) {
    auto start = Clock::now();
    hits = 0;
    const std::uint8_t* at = stream.data();
    const std::uint8_t* end = at + stream.size();
    while (const void* hit = std::memchr(at, byte, static_cast<std::size_t>(end - at))) {
        ++hits;
        at = static_cast<const std::uint8_t*>(hit) + 1;
    }
    return seconds(Clock::now() - start);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    const Bytes stream = make_stream();
    const PackagerConfig config{"kelvicv3", kEventStop, kAnswerStop};
    std::vector<double> cutter, scan;
    std::size_t events = 0, hits = 0;
    for (int run = 0; run < kRuns; ++run) {
        cutter.push_back(cut_stream(stream, config, events));
        scan.push_back(memchr_scan(stream, kEventStop[0], hits));
    }
    const double gb = static_cast<double>(stream.size()) / 1e9;
    const double cutter_rate = gb / median(cutter);
    const double scan_rate = gb / median(scan);
    std::printf("stream: %.1f MiB, %zu events of %zu bytes, arrivals of %zu KiB\n",
                static_cast<double>(stream.size()) / (1 << 20), events, kEventBytes,
                kArrivalBytes >> 10);
    std::printf("cutting pass:          %6.2f GB/s\n", cutter_rate);
    std::printf("memchr scan (%zu hits): %6.2f GB/s\n", hits, scan_rate);
    std::printf("ratio:                 %6.1f %%\n", 100.0 * cutter_rate / scan_rate);
    return 0;
}
