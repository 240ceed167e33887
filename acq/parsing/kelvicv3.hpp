// Kelvicv3 events: the channel and window counts are inferred from the event's length.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "acq/parsing/event.hpp"
#include "acq/parsing/parsing_error.hpp"
#include "acq/storage/metadata.hpp"

namespace acq::kelvicv3 {

struct ParamsCache {
    std::uint64_t n_channel_headers = 1;
    std::uint16_t chanmask = 0xC00;
    std::uint16_t chan_shift = 10;
    std::uint16_t windmask = 0x3FE;
    std::uint16_t datamask = 0x1FFF;
    std::uint64_t n_event_headers = 3;
    std::uint64_t n_window_headers = 1;
    std::uint64_t n_footer_words = 2;
    std::uint64_t n_last_bits = 1;
    // Derived.
    std::uint64_t channel_block_len = 0;  // N = n_channel_headers + samples
    std::uint64_t channels = 0;           // most channels an event may hold
    std::uint64_t windows = 0;            // one more than the most windows an event may hold
    std::optional<ParsingError> invalid;

    // The Params keys that from() reads into the fields, in its order; a field's default is its
    // fallback.
    static constexpr const char* kSettingKeys =
        "n_channel_headers chanmask chan_shift windmask datamask n_event_headers n_window_headers "
        "n_footer_words n_last_bits";

    static ParamsCache from(const Params& params);

    // The length table: every (channel count j, window count i), 1 <= j <= channels,
    // 1 <= i < windows, whose event is 2 i (j N + 1) + 8 bytes long, ascending. Computed on
    // demand rather than stored, so that its size never depends on the settings.
    template <typename Visit>
    void pairs_for_length(std::uint64_t byte_length, Visit&& visit) const;
};

// The (channel count, window count) an event of these bytes holds, or nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> get_chan_winds(
    std::span<const std::uint8_t> bytes, const ParamsCache& cache);

// Parses an event that passed the family's checks (families.hpp).
std::expected<Kelvicv3Event, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                 const Params& params, const ParamsCache& cache);

}  // namespace acq::kelvicv3
