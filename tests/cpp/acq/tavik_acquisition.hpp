// Small tavikv3 acquisitions on disk, for the tests of what reads whole acquisitions (arrays,
// CSV export): events built from window blocks, written chunk by chunk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "acq/parsing/event_builders.hpp"
#include "acq/storage/acquisition.hpp"
#include "acq/storage/chunk_file.hpp"

namespace acq::testing {

// The metadata of a tavikv3 acquisition with default settings, 256 windows of 2 samples.
inline std::string tavik_metadata(std::uint64_t channels) {
    return "params:\n  model: tavikv3\n  channels: " + std::to_string(channels) +
           "\n  windows: 256\n  samples: 2\nregisters: {}\n";
}

// One window block of two samples.
struct Block {
    std::uint16_t channel, window, first, second;
};

// A tavikv3 event (default settings) with the given window blocks, in order.
inline Words tavik_event(const std::vector<Block>& blocks) {
    Words w = {0xE0, 0xE1, 0xE2};  // event headers
    for (const Block& b : blocks) {
        w.push_back(static_cast<std::uint16_t>((b.channel << 9) | (b.window << 1)));
        w.push_back(static_cast<std::uint16_t>(b.first << 1));
        w.push_back(static_cast<std::uint16_t>(b.second << 1));
    }
    w.push_back(0xF0);  // footer
    return w;
}

// Acquisition `path` with `metadata`, chunk k holding the events of chunks[k].
inline Acquisition write_acquisition(const std::filesystem::path& path, const std::string& metadata,
                                     const std::vector<std::vector<Words>>& chunks) {
    auto acquisition = Acquisition::create(path, *Metadata::from_yaml(metadata));
    EXPECT_TRUE(acquisition.has_value());
    for (std::uint64_t k = 0; k < chunks.size(); ++k) {
        auto writer = WriteChunkFileBuilder().metadata(metadata).open(path, k);
        EXPECT_TRUE(writer.has_value());
        for (const Words& event : chunks[k])
            EXPECT_TRUE(writer->write(to_bytes(event)).has_value());
        EXPECT_TRUE(writer->truncate().has_value());
    }
    return *acquisition;
}

}  // namespace acq::testing
