/*
 * Checks the two ways of turning window labels into sample times, and how settings given as YAML
 * text become the values in the parsers' parameter caches. The shared `acq::util::set_time_axis`
 * counts from each channel's own first label, and the Falunv1 version adds the ring size again
 * after each label that does not increase. The settings tests cover fallback to defaults, cutting
 * to 16 bits and sizes that overflow.
 */
#include "acq/parsing/time_axis.hpp"

#include <gtest/gtest.h>

#include "acq/parsing/event_builders.hpp"
#include "acq/parsing/falunv1.hpp"
#include "acq/parsing/peloroc.hpp"
#include "acq/parsing/samples.hpp"
#include "acq/parsing/tavikv3.hpp"

namespace {

using acq::ChannelLists;
using acq::ParsingError;
using acq::testing::consecutive;
using acq::testing::make_params;

// Channel 0 starts at 510 and channel 1 at 5, yet both begin at time 0. Label 0 after 510 gives 0
// - 510 + 512 = 2 windows.
TEST(TimeAxis, FoldsLabelsThatPassedTheEndOfTheRingOnce) {
    ChannelLists event(3);
    event.window_labels[0] = {510, 511, 0, 1};
    event.window_labels[1] = {5, 3};  // going backwards: relative windows 0 and W - 2
    ASSERT_TRUE(acq::util::set_time_axis(event, make_params("tavikv3", 3, 512, 64)).has_value());
    EXPECT_EQ(event.time[0], consecutive(0, 256));
    std::vector<std::uint16_t> backwards = consecutive(0, 64);
    for (std::uint16_t t : consecutive(510 * 64 % 65536, 64))
        backwards.push_back(t);
    EXPECT_EQ(event.time[1], backwards);
    EXPECT_TRUE(event.time[2].empty());  // no windows, no error
}

// The second window starts at 1023 x 100 = 102300, which is stored as 102300 - 65536 = 36764.
TEST(TimeAxis, ValuesWrapModulo65536) {
    ChannelLists event(1);
    event.window_labels[0] = {0, 1023};
    ASSERT_TRUE(acq::util::set_time_axis(event, make_params("tavikv3", 1, 1024, 100)).has_value());
    EXPECT_EQ(event.time[0][100], static_cast<std::uint16_t>(1023 * 100));
}

// Two lists cannot serve three configured channels. The empty list of channel 0 is not the cause,
// since an empty channel is accepted.
TEST(TimeAxis, FewerListsThanChannelsIsMissingData) {
    ChannelLists event(2);
    event.window_labels[1] = {1};
    auto result = acq::util::set_time_axis(event, make_params("tavikv3", 3, 8, 2));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ParsingError::Kind::MissingData);
}

// With no label in any channel there is no first window to count from.
TEST(FalunTimeAxis, NoLabelAtAllIsMissingData) {
    acq::Falunv1Event event(2);
    auto result = acq::falunv1::set_time_axis(event, make_params("falunv1_mokur2", 2, 64, 2));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ParsingError::Kind::MissingData);
}

// An equal label counts as a new pass, and the added rings carry over to later labels: 20 still
// gets 128 although it is larger than the 5 before it.
TEST(FalunTimeAxis, EveryNonIncreaseAddsTheRingAgain) {
    acq::Falunv1Event event(1);
    event.window_labels[0] = {10, 5, 5, 20};  // relative 0, -5 + 64, 0 + 128, 10 + 128
    ASSERT_TRUE(
        acq::falunv1::set_time_axis(event, make_params("falunv1_mokur2", 1, 64, 1)).has_value());
    EXPECT_EQ(event.time[0], (std::vector<std::uint16_t>{0, 59, 123, 138}));
}

// Settings are non-negative plain integers (decimal, 0x, 0o), cut to 16 bits where narrow;
// anything else falls back to the default.
TEST(Settings, FallbackRules) {
    struct Case {
        const char* yaml;
        std::uint16_t chanmask;
    };
    // 70000 keeps its low 16 bits, 70000 - 65536 = 4464. A quoted "12" is text and not an integer,
    // so it falls back to 0x300.
    const Case cases[] = {
        {"0x300", 0x300},  {"70000", 4464},   {"0o17", 15},   {"-1", 0x300},  {"3.5", 0x300},
        {"\"12\"", 0x300}, {"[1, 2]", 0x300}, {"abc", 0x300}, {"!!int 7", 7},
    };
    for (const auto& c : cases) {
        auto cache = acq::peloroc::ParamsCache::from(
            make_params("peloroc_pelor", 8, 16, 4, {{"chanmask", c.yaml}}));
        EXPECT_EQ(cache.chanmask, c.chanmask) << c.yaml;
    }
    auto absent = acq::peloroc::ParamsCache::from(make_params("peloroc_pelor", 8, 16, 4));
    EXPECT_EQ(absent.chanmask, 0x300);
    EXPECT_EQ(absent.n_chip_headers, 3u);
}

// The cache keeps 17 as given; `field` reduces it to 1 when shifting, so 0x0600 becomes 0x300.
TEST(Settings, ShiftsCountModulo16) {
    auto cache =
        acq::tavikv3::ParamsCache::from(make_params("tavikv3", 8, 16, 4, {{"chan_shift", "17"}}));
    EXPECT_EQ(cache.chan_shift, 17);
    EXPECT_EQ(acq::util::field(0x0600, cache.chanmask, cache.chan_shift), 0x300);
}

TEST(Settings, FalunStopWordIsAHexadecimalText) {
    struct Case {
        const char* yaml;
        std::uint16_t stop_word;
    };
    // Quoting matters: bare 1234 is a YAML integer and gives the default, while "1234" is text and
    // reads as 0x1234. Longer text keeps its low 16 bits, so 1fa5b becomes 0xFA5B.
    const Case cases[] = {
        {"fa5a", 0xFA5A},     {"\"beef\"", 0xBEEF}, {"\"1fa5b\"", 0xFA5B},  {"1234", 0xFA5A},
        {"\"1234\"", 0x1234}, {"64090", 0xFA5A},    {"\"0xbeef\"", 0xFA5A}, {"\"xyz\"", 0xFA5A},
        {"\"\"", 0xFA5A},     {"1e5", 0xFA5A},      {"true", 0xFA5A},
    };
    for (const auto& c : cases) {
        auto cache = acq::falunv1::ParamsCache::from(
            make_params("falunv1_mokur2", 8, 16, 32, {{"stop_word", c.yaml}}));
        EXPECT_EQ(cache.stop_word, c.stop_word) << c.yaml;
    }
}

// One sample added to the largest 64-bit header count would wrap to 0. `from` still returns a
// cache and records the problem in `invalid`.
TEST(Settings, OverflowingSizesAreInvalidParameters) {
    auto cache = acq::peloroc::ParamsCache::from(
        make_params("peloroc_pelor", 8, 16, 1, {{"n_window_headers", "18446744073709551615"}}));
    EXPECT_EQ(cache.invalid, ParsingError::Kind::InvalidParameters);
    auto many = acq::tavikv3::ParamsCache::from(make_params("tavikv3", 1ull << 40, 16, 4));
    EXPECT_EQ(many.invalid, ParsingError::Kind::InvalidParameters);
}

}  // namespace
