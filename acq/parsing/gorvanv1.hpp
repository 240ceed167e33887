// Gorvanv1 events: chip chunks of fixed length, each with a chip number and window blocks whose
// channel is built from the chip and a channel-in-chip word.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "acq/parsing/event.hpp"
#include "acq/parsing/parsing_error.hpp"
#include "acq/storage/metadata.hpp"

namespace acq::gorvanv1 {

// Channels served by one chip.
inline constexpr std::uint64_t kChannelsPerChip = 4;

struct ParamsCache {
    std::uint64_t n_window_headers = 2;
    std::uint64_t n_event_headers = 7;
    std::uint64_t n_footer_words = 1;
    // Derived.
    std::uint64_t window_len = 0;  // V = samples + n_window_headers
    std::uint64_t block_len = 0;   // B = n_footer_words + 4 V
    std::uint64_t chunk_len = 0;   // T = n_event_headers + B + 1
    std::optional<ParsingError> invalid;

    // The Params keys that from() reads into the fields, in its order; a field's default is its
    // fallback.
    static constexpr const char* kSettingKeys = "n_window_headers n_event_headers n_footer_words";

    static ParamsCache from(const Params& params);
};

// Parses an event that passed the family's checks (families.hpp).
std::expected<Gorvanv1Event, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                 const Params& params, const ParamsCache& cache);

}  // namespace acq::gorvanv1
