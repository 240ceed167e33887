// Peloroc events: chip segments closed by a stop word, each holding window blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "acq/parsing/event.hpp"
#include "acq/parsing/parsing_error.hpp"
#include "acq/storage/metadata.hpp"

namespace acq::peloroc {

struct ParamsCache {
    std::uint64_t num_chips = 2;
    std::uint16_t databitmask = 0xFFF;
    std::uint16_t chanmask = 0x300;
    std::uint16_t chan_shift = 8;
    std::uint16_t windmask = 0xFF;
    std::uint16_t chip_stop_word = 0xFFFF;
    std::uint64_t n_chip_headers = 3;
    std::uint64_t n_window_headers = 1;
    // Derived.
    std::uint64_t channels_per_chip = 0;  // channels / num_chips
    std::uint64_t block_len = 0;          // samples + n_window_headers
    // Why these settings cannot parse any event, if they cannot.
    std::optional<ParsingError> invalid;

    // The Params keys that from() reads into the fields, in its order; a field's default is its
    // fallback.
    static constexpr const char* kSettingKeys =
        "num_chips databitmask chanmask chan_shift windmask chip_stop_word n_chip_headers "
        "n_window_headers";

    static ParamsCache from(const Params& params);
};

// Parses an event that passed the family's checks (families.hpp).
std::expected<PelorocEvent, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                const Params& params, const ParamsCache& cache);

}  // namespace acq::peloroc
