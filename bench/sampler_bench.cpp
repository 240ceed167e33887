// What live sampling costs the package worker. Offers batches of 42 events of 1.5 KiB (the
// events a 64 KiB arrival holds) to the sampler, as the packager loop does once per cut, at the
// default rate (a sample every 100 ms: nearly every offer only checks the clock) and at the
// highest (1000 a second), and prints ns per offer next to the packager's own minimum work per
// batch: one memcpy of the batch's bytes. Single-threaded: one packager task offers.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "daq/monitor/event_sampler.hpp"

namespace {

using daq::monitor::EventSampler;
using daq::workers::EventBatch;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEvents = 42;
constexpr std::size_t kEventBytes = 1536;
constexpr std::size_t kOffers = 2'000'000;
constexpr int kRuns = 5;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ns per offer; the samples taken are thrown away as the monitor would take them.
double offers_ns(EventSampler& sampler, const EventBatch& batch) {
    const auto start = Clock::now();
    for (std::size_t k = 0; k < kOffers; ++k) {
        sampler.offer(batch, k * kEvents);
        if (k % 1024 == 0)
            (void)sampler.take();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kOffers;
}

// ns per copy of the batch's bytes: the least the packager does with a batch it cut.
double copy_ns(const EventBatch& batch) {
    std::vector<std::uint8_t> target(batch.bytes.size());
    constexpr std::size_t kCopies = 200'000;
    const auto start = Clock::now();
    for (std::size_t k = 0; k < kCopies; ++k) {
        std::memcpy(target.data(), batch.bytes.data(), batch.bytes.size());
        asm volatile("" : : "r"(target.data()) : "memory");
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCopies;
}

}  // namespace

int main() {
    const EventBatch batch = EventBatch::joined(
        std::vector<std::vector<std::uint8_t>>(kEvents, std::vector<std::uint8_t>(kEventBytes, 7)));
    std::vector<double> at_default, at_highest, copy;
    for (int run = 0; run < kRuns; ++run) {
        EventSampler normal({true, 10.0});
        EventSampler fast({true, daq::monitor::kMaxSampleRate});
        at_default.push_back(offers_ns(normal, batch));
        at_highest.push_back(offers_ns(fast, batch));
        copy.push_back(copy_ns(batch));
    }
    const double reference = median(copy);
    std::printf("batches of %zu events of %zu bytes; 1 thread; median of %d runs\n", kEvents,
                kEventBytes, kRuns);
    std::printf("offer, 10 samples/s:     %8.1f ns  (%5.2f %% of the copy)\n", median(at_default),
                100.0 * median(at_default) / reference);
    std::printf("offer, 1000 samples/s:   %8.1f ns  (%5.2f %% of the copy)\n", median(at_highest),
                100.0 * median(at_highest) / reference);
    std::printf("copy of the batch:       %8.1f ns\n", reference);
    return 0;
}
