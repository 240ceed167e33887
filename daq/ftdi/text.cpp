/*
 * Turns fixed-size, possibly unterminated device text fields into strings. field_bytes finds where
 * the text ends, and field_text copies it while replacing each byte that is not part of valid
 * UTF-8, so its result is always valid UTF-8.
 */
#include "daq/ftdi/text.hpp"

#include <cstring>

namespace daq::ftdi {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `s[i]`, or 0 when it is not one.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
    // char may be signed; without the cast, bytes from 0x80 up would compare as negative.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The bounds check comes first, so a sequence cut off by the end of the text is invalid and
    // nothing past it is read.
    auto continuation = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
    unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(i + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(i + 1) || !continuation(i + 2))
            return 0;
        unsigned char second = byte(i + 1);
        if (lead == 0xE0 && second < 0xA0)
            return 0;  // overlong
        if (lead == 0xED && second >= 0xA0)
            return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3))
            return 0;
        unsigned char second = byte(i + 1);
        if (lead == 0xF0 && second < 0x90)
            return 0;  // overlong
        if (lead == 0xF4 && second >= 0x90)
            return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

// The view points into `field`, which must outlive it.
std::string_view field_bytes(const char* field, std::size_t size) {
    return {field, strnlen(field, size)};
}

std::string field_text(const char* field, std::size_t size) {
    auto bytes = field_bytes(field, size);
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (auto n = valid_sequence(bytes, i)) {
            text.append(bytes.substr(i, n));
            i += n;
        } else {
            text.append(kReplacement);
            // Moves on by one byte only, so a valid character after a broken sequence survives: 41
            // E2 82 42 becomes "A", two replacement characters and "B".
            ++i;
        }
    }
    return text;
}

}  // namespace daq::ftdi
