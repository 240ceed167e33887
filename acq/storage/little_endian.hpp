// Little-endian u32 fields, as the chunk files store them.
#pragma once

#include <cstdint>

namespace acq {

// Each byte is widened before its shift, as a promoted int could overflow into the sign bit at <<
// 24. Bytes 01 02 00 00 give 513.
inline std::uint32_t load_u32le(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Needs room for four bytes; the shifts make the result independent of the host's byte order.
inline void store_u32le(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace acq
