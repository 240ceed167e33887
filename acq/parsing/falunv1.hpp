// Falunv1 events: fixed-length packages closed by a stop word, one window each, with a timing
// value per window and a time axis shared by all channels.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "acq/parsing/event.hpp"
#include "acq/parsing/parsing_error.hpp"
#include "acq/parsing/words.hpp"
#include "acq/storage/metadata.hpp"

namespace acq::falunv1 {

struct ParamsCache {
    std::uint16_t chanmask = 0x3F;
    std::uint16_t abs_wind_mask = 0x3F;
    std::uint16_t timing_mask = 0xFFF;
    std::uint16_t timing_shift = 12;
    std::uint64_t package_len = 37;
    std::uint16_t stop_word = 0xFA5A;
    std::optional<ParsingError> invalid;

    // The Params keys that from() reads into the fields, in its order; a field's default is its
    // fallback.
    static constexpr const char* kSettingKeys =
        "chanmask abs_wind_mask timing_mask timing_shift package_len stop_word";

    static ParamsCache from(const Params& params);
};

// The packages of the word stream: each run of words ending in the stop word that is exactly
// package_len words long. Other runs, and words after the last stop word, are dropped.
std::vector<BigEndianWords> packages(const BigEndianWords& words, const ParamsCache& cache);

// The time axis of a falunv1 record: one reference window (the earliest first label) for all
// channels, and `windows` added for every earlier label that did not increase.
std::expected<void, ParsingError> set_time_axis(Falunv1Event& event, const Params& params);

// Parses an event that passed the family's checks (families.hpp).
std::expected<Falunv1Event, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                const Params& params, const ParamsCache& cache);

}  // namespace acq::falunv1
