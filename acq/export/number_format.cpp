#include "acq/export/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace acq::csv {
namespace {

// Whole values below this are exact integers, and their shortest digits are the integer's.
constexpr float kExactIntegers = 16777216.0f;  // 2^24

char* zeros(char* out, int count) {
    if (count <= 0)
        return out;
    std::memset(out, '0', static_cast<std::size_t>(count));
    return out + count;
}

// Positional form of the significant digits d1 d2 ... dn times 10^(exponent - n + 1).
char* positional(char* out, const char* digits, int n, int exponent) {
    if (exponent >= n - 1) {  // whole: digits, then zeros
        std::memcpy(out, digits, static_cast<std::size_t>(n));
        return zeros(out + n, exponent - (n - 1));
    }
    if (exponent >= 0) {  // point inside the digits
        std::memcpy(out, digits, static_cast<std::size_t>(exponent + 1));
        out += exponent + 1;
        *out++ = '.';
        std::memcpy(out, digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
        return out + (n - exponent - 1);
    }
    *out++ = '0';  // below one: "0.", zeros, digits
    *out++ = '.';
    out = zeros(out, -exponent - 1);
    std::memcpy(out, digits, static_cast<std::size_t>(n));
    return out + n;
}

}  // namespace

char* format_float32(char* out, float value) {
    if (!std::isfinite(value))
        return out;
    if (std::fabs(value) < kExactIntegers) {
        const auto whole = static_cast<std::int32_t>(value);
        if (static_cast<float>(whole) == value) {
            if (whole == 0 && std::signbit(value))
                *out++ = '-';
            return std::to_chars(out, out + kMaxNumberChars, whole).ptr;
        }
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx.
    char sci[kMaxNumberChars];
    char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* p = sci;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    char digits[16];
    int n = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.')
            digits[n++] = *p;
    int exponent = 0;
    std::from_chars(*(p + 1) == '+' ? p + 2 : p + 1, end, exponent);
    return positional(out, digits, n, exponent);
}

}  // namespace acq::csv
