// Looking up the model-specific settings of Params with the fallback rules all families share.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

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

// The keys of a family's settings, separated by spaces, one for each field read with them;
// checked at compile time to be as many as the fields.
template <std::size_t N>
struct Keys {
    std::array<std::string_view, N> names{};

    consteval Keys(const char* text) {  // NOLINT: implicit, so a literal can be passed
        std::size_t count = 0;
        for (std::string_view rest(text); !rest.empty();) {
            std::size_t space = std::min(rest.find(' '), rest.size());
            if (space > 0) {
                if (count == N)
                    throw "more setting keys than fields";
                names[count++] = rest.substr(0, space);
            }
            rest.remove_prefix(std::min(space + 1, rest.size()));
        }
        if (count != N)
            throw "fewer setting keys than fields";
    }
};

// A u16 field read as with hex_text_u16.
struct HexText {
    std::uint16_t& field;
};

void read_one(const Params& params, std::string_view key, std::uint16_t& field);
void read_one(const Params& params, std::string_view key, std::uint64_t& field);
void read_one(const Params& params, std::string_view key, HexText field);

// Reads the settings of `keys` into `fields`, in order: u64 and u16 fields as with u64 and u16,
// HexText fields as with hex_text_u16. A field's value before reading is its fallback.
template <typename... Fields>
void read(const Params& params, std::type_identity_t<Keys<sizeof...(Fields)>> keys,
          Fields&&... fields) {
    std::size_t k = 0;
    (read_one(params, keys.names[k++], std::forward<Fields>(fields)), ...);
}

// Checked arithmetic for sizes derived from settings; nullopt on overflow.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b);
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b);

// Most channels a record may hold; a larger `channels` setting is refused instead of allocating
// an unbounded number of lists (no board comes near it).
inline constexpr std::uint64_t kMaxChannels = 65536;

}  // namespace acq::settings
