// Tavikv3 events (and pelorv2, the same layout): event headers, interleaved window blocks of
// several channels, footers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "acq/parsing/event.hpp"
#include "acq/parsing/parsing_error.hpp"
#include "acq/storage/metadata.hpp"

namespace acq::tavikv3 {

struct ParamsCache {
    std::uint16_t databitmask = 0x1FFF;
    std::uint16_t chanmask = 0x600;
    std::uint16_t chan_shift = 9;
    std::uint16_t windmask = 0x1FE;
    std::uint64_t n_event_headers = 3;
    std::uint64_t n_window_headers = 1;
    std::uint64_t n_footers = 2;
    std::uint64_t n_last_bits = 1;
    // Derived.
    std::uint64_t block_len = 0;  // samples + n_window_headers
    std::optional<ParsingError> invalid;

    // The Params keys that from() reads into the fields, in its order; a field's default is its
    // fallback.
    static constexpr const char* kSettingKeys =
        "databitmask chanmask chan_shift windmask n_event_headers n_window_headers n_footers "
        "n_last_bits";

    static ParamsCache from(const Params& params);
};

// Parses the raw bytes into a record of either type with the same layout.
template <typename E>
std::expected<E, ParsingError> parse_as(std::span<const std::uint8_t> bytes, const Params& params,
                                        const ParamsCache& cache);

// Parses an event that passed the family's checks (families.hpp).
std::expected<Tavikv3Event, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                const Params& params, const ParamsCache& cache);

}  // namespace acq::tavikv3

namespace acq::pelorv2 {

using ParamsCache = tavikv3::ParamsCache;

// Parses an event that passed the family's checks (families.hpp).
std::expected<Pelorv2Event, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                const Params& params, const ParamsCache& cache);

}  // namespace acq::pelorv2
