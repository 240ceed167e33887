// The heap trim while the pipeline stays full: buffers made on one thread and freed on another
// leave free memory in the maker's arena, which must go back to the system without the stream
// ever pausing.
#include "daq/workers/heap_trim.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using daq::workers::HeapTrim;
using daq::workers::PipelineStats;
using Buffer = std::vector<std::uint8_t>;

constexpr std::size_t kBufferBytes = 200 << 10;
constexpr std::size_t kBuffers = 1000;  // about 200 MB

std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Buffers filled on a thread of their own, as the reader fills its receive buffers. The first
// buffer freed makes the allocator take later ones of that size from its heap instead of mapping
// each, as it does in a running server.
std::vector<std::unique_ptr<Buffer>> made_on_another_thread() {
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::thread([&] {
        (void)std::make_unique<Buffer>(kBufferBytes);
        for (std::size_t i = 0; i < kBuffers; ++i)
            buffers.push_back(std::make_unique<Buffer>(kBufferBytes, std::uint8_t{1}));
    }).join();
    return buffers;
}

// Frees all but every tenth buffer here, so the maker's arena keeps most of its memory free
// between buffers still held and cannot shrink from its top.
void free_most(std::vector<std::unique_ptr<Buffer>>& buffers) {
    for (std::size_t i = 0; i < buffers.size(); ++i)
        if (i % 10 != 0)
            buffers[i].reset();
}

struct Case {
    const char* name;
    std::uint64_t in_flight;
    HeapTrim::WhileFull while_full;
    bool trims;
    friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

class HeapTrimWhileFull : public ::testing::TestWithParam<Case> {};

TEST_P(HeapTrimWhileFull, GivesBackFreeMemoryOnlyWhileMuchIsHeld) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator keeps no arenas to trim";
#endif
    const Case& c = GetParam();
    auto buffers = made_on_another_thread();
    free_most(buffers);
    PipelineStats stats;
    stats.bytes_in_flight = c.in_flight;
    HeapTrim trim(c.while_full);
    // The first batches set the peak; the held amount never falls, as in a full pipeline.
    trim.after_batch(stats, 1 << 20);
    const std::uint64_t before = resident_bytes();
    trim.after_batch(stats, HeapTrim::kLookBytes);
    const std::uint64_t after = resident_bytes();
    const std::uint64_t given_back = before > after ? before - after : 0;
    if (c.trims)
        EXPECT_GT(given_back, std::uint64_t{100} << 20) << before << " -> " << after;
    else
        EXPECT_LT(given_back, std::uint64_t{10} << 20) << before << " -> " << after;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeapTrimWhileFull,
    ::testing::Values(Case{"pipeline_full", std::uint64_t{900} << 20, HeapTrim::WhileFull::Look,
                           true},
                      Case{"little_held", std::uint64_t{1} << 20, HeapTrim::WhileFull::Look, false},
                      // The data path leaves it to the storage thread.
                      Case{"pipeline_full_on_the_data_path", std::uint64_t{900} << 20,
                           HeapTrim::WhileFull::Skip, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
