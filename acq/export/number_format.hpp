// How CSV cells write numbers: every value as a 32-bit float in its shortest round-trip digits,
// in plain positional notation.
#pragma once

#include <cstddef>

namespace acq::csv {

// Longest text format_float32 writes: sign, "0.", 44 zeros and 9 significant digits, or 39
// integer digits.
inline constexpr std::size_t kMaxNumberChars = 64;

// Writes `value` at `out` and returns the end: the shortest digits that read back to the same
// float, padded with zeros when the value is whole and larger than those digits (67108872 is
// written 67108870), never an exponent, no fractional part for whole values. NaN and the
// infinities write nothing, which leaves the cell empty. `out` needs kMaxNumberChars bytes.
char* format_float32(char* out, float value);

}  // namespace acq::csv
