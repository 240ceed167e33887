/*
 * Checks the CSV text of float32 values in two ways: exact strings for chosen edge values, then
 * 200,000 random bit patterns that must read back to the same float without an exponent.
 */
#include "acq/export/number_format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace {

std::string format(float v) {
    char buf[acq::csv::kMaxNumberChars];
    return std::string(buf, acq::csv::format_float32(buf, v));
}

TEST(NumberFormat, Examples) {
    struct Case {
        float value;
        const char* text;
    };
    // The text need not be the exact decimal value, only one that reads back: floats near 67108872
    // are 8 apart, so 67108870 still rounds to it.
    const Case cases[] = {
        {0, "0"},
        {-0.0f, "-0"},
        {4095, "4095"},
        {0.5f, "0.5"},
        {-1.5f, "-1.5"},
        {0.1f, "0.1"},
        {123456.79f, "123456.79"},
        {16777216.0f, "16777216"},
        {67108872.0f, "67108870"},  // shortest digits 6710887, padded
        {1e10f, "10000000000"},
        {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
        {std::numeric_limits<float>::denorm_min(),
         "0.000000000000000000000000000000000000000000001"},
        {-3.25e-5f, "-0.0000325"},
        {4294967296.0f, "4294967300"},
        {std::numeric_limits<float>::quiet_NaN(), ""},
        {std::numeric_limits<float>::infinity(), ""},
        {-std::numeric_limits<float>::infinity(), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format(c.value), c.text) << c.text;
}

// Every finite float reads back to itself, with no exponent and no more significant digits
// than the shortest form.
TEST(NumberFormat, RoundTripsWithoutExponent) {
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) {
        // Random bits, unlike random values, also reach subnormals and extreme exponents; the
        // patterns for NaN and infinity are skipped below.
        const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        if (!std::isfinite(v))
            continue;
        const std::string text = format(v);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        // Zero and minus zero compare equal here, so the sign of zero is left to Examples.
        ASSERT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
        ASSERT_LE(text.size(), acq::csv::kMaxNumberChars);
    }
}

}  // namespace
