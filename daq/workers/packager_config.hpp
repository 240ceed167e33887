// The data format the package worker cuts the board's stream with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace daq::workers::packager {

using Bytes = std::vector<std::uint8_t>;

// The board model whose events are assembled from several packages (the falun loop).
inline constexpr std::string_view kFalunModel = "falunv1_mokur2";

// The largest event the package worker cuts by default, stop word included: far above any
// board's real event, far below a chunk file's capacity. The bytes of a longer one are the
// board's garbage, dropped up to the next event stop word.
inline constexpr std::size_t kDefaultMaxEventSize = std::size_t{64} << 20;

struct PackagerConfig {
    std::string model;       // board model key, compared exactly
    Bytes event_stop_word;   // the bytes that end an event
    Bytes answer_stop_word;  // the bytes that end an answer

    bool operator==(const PackagerConfig&) const = default;

    // PackagerConfig { model: "kelvicv3", event_stop_word: [18, 52, 86, 120],
    // answer_stop_word: [18, 52] }
    std::string debug() const;
};

}  // namespace daq::workers::packager
