// Looking up the model-specific settings of Params with the fallback rules all families share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "acq/storage/metadata.hpp"

namespace acq::settings {

// A non-negative integer setting, or `fallback` when the key is absent or holds anything else
// (a negative number, a float, a quoted text, a list).
std::uint64_t u64(const Params& params, std::string_view key, std::uint64_t fallback);

// As u64, keeping the low 16 bits of the integer.
std::uint16_t u16(const Params& params, std::string_view key, std::uint16_t fallback);

// A text of hexadecimal digits without prefix, read in base 16 and cut to its low 16 bits;
// anything else (an integer, a text that does not parse) gives `fallback`.
std::uint16_t hex_text_u16(const Params& params, std::string_view key, std::uint16_t fallback);

// Checked arithmetic for sizes derived from settings; nullopt on overflow.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b);
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b);

// Most channels a record may hold; a larger `channels` setting is refused instead of allocating
// an unbounded number of lists (no board comes near it).
inline constexpr std::uint64_t kMaxChannels = 65536;

}  // namespace acq::settings
