/*
 * Feeds raw events to the parsers and checks the lists or the error kind that come back. Table
 * cases are the core: they name a model, its settings and the 16-bit words, which one
 * parameterised test turns into big-endian bytes, passes to parse_event and compares with the
 * expected channels. Further tests cover the choice of model by name, reuse of a parser across
 * events, and the Kelvicv3 table that derives channel and window counts from the event length. A
 * case with neither an error nor expected channels asks for empty lists.
 */
#include "acq/parsing/dispatch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acq/parsing/event_builders.hpp"
#include "acq/parsing/kelvicv3.hpp"

namespace {

using acq::ChannelLists;
using acq::ParsingError;
using acq::testing::consecutive;
using acq::testing::make_params;
using acq::testing::to_bytes;
using acq::testing::Words;
using Kind = ParsingError::Kind;
using Settings = std::vector<std::pair<std::string, std::string>>;

// Expected content of one channel; channels not listed must be empty.
struct Channel {
    // labels has one entry per window, data and time one per sample: two windows of two samples
    // give 2 labels and 4 times. timing has one entry per window and is compared for Falunv1
    // events only.
    std::size_t index;
    std::vector<float> data;
    std::vector<std::uint16_t> labels;
    std::vector<std::uint16_t> time;
    std::vector<std::uint32_t> timing = {};
};

struct Case {
    // Becomes part of the generated test name, so it must be unique within its table and use only
    // letters, digits and underscores.
    std::string name;
    std::string model;
    std::uint64_t channels = 0, windows = 0, samples = 0;
    Settings settings = {};
    Words words = {};
    std::vector<Channel> expected = {};  // used when `error` is not set
    std::optional<Kind> error = {};
    std::size_t record_channels = 0;  // 0: `channels`
    bool odd_byte = false;            // append one byte to make the length odd
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class FamilyCases : public ::testing::TestWithParam<Case> {};

TEST_P(FamilyCases, ParsesOrFails) {
    const Case& c = GetParam();
    auto params = make_params(c.model, c.channels, c.windows, c.samples, c.settings);
    auto bytes = to_bytes(c.words);
    if (c.odd_byte)
        bytes.push_back(0);
    auto parsed = acq::parse_event(bytes, params);
    if (c.error) {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().debug(), ParsingError(*c.error).debug());
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
    const ChannelLists& lists = acq::channel_lists(*parsed);
    // A Kelvicv3 record is sized by the event, the others by the board; a case sets
    // record_channels only where the two differ.
    std::size_t record_channels = c.record_channels ? c.record_channels : c.channels;
    ASSERT_EQ(lists.channel_count(), record_channels);
    ASSERT_EQ(lists.window_labels.size(), record_channels);
    ASSERT_EQ(lists.time.size(), record_channels);
    // Starts with an empty list for each channel, so data that lands in a channel the case does
    // not mention fails the comparison.
    ChannelLists expected(record_channels);
    std::vector<std::vector<std::uint32_t>> timing(record_channels);
    for (const auto& ch : c.expected) {
        expected.data[ch.index] = ch.data;
        expected.window_labels[ch.index] = ch.labels;
        expected.time[ch.index] = ch.time;
        timing[ch.index] = ch.timing;
    }
    EXPECT_EQ(lists.data, expected.data);
    EXPECT_EQ(lists.window_labels, expected.window_labels);
    EXPECT_EQ(lists.time, expected.time);
    // get_if returns null for any other event type, so timing is compared for Falunv1 alone.
    if (auto* falun = std::get_if<acq::Falunv1Event>(&*parsed)) {
        EXPECT_EQ(falun->timing, timing);
    }
}

// Peloroc, defaults: 2 chips, 3 chip headers, 1 window header, stop word 0xFFFF.
const Case kPeloroc[] = {
    {.name = "peloroc_chip1_channel7",
     .model = "peloroc_pelor",
     .channels = 8,
     .windows = 16,
     .samples = 2,
     .words = {0x1000, 0x0001, 0x0002, 0x0305, 0x0ABC, 0x1FFF, 0xFFFF},
     .expected = {{7, {2748, 4095}, {5}, {0, 1}}}},
    {.name = "peloroc_two_windows_wrap_and_empty_chip",
     .model = "peloroc_tavik",
     .channels = 8,
     .windows = 16,
     .samples = 2,
     .words = {0x0000, 0, 0, 0x010F, 1, 2, 0x0100, 3, 4, 0xFFFF, 0x1000, 0, 0, 0xFFFF},
     .expected = {{1, {1, 2, 3, 4}, {15, 0}, {0, 1, 2, 3}}}},
    {.name = "peloroc_segment_after_last_stop_word",
     .model = "peloroc_pelor",
     .channels = 8,
     .windows = 16,
     .samples = 1,
     .words = {0x0000, 0, 0, 0x0002, 7, 0xFFFF, 0x1000, 0, 0, 0x0003, 9, 0x1234},
     .expected = {{0, {7}, {2}, {0}}, {4, {9}, {3}, {0}}}},
    {.name = "peloroc_one_word",
     .model = "peloroc_pelor",
     .channels = 8,
     .windows = 16,
     .samples = 2,
     .words = {0xFFFF},
     .error = Kind::UnexpectedLength},
    {.name = "peloroc_short_segment",
     .model = "peloroc_pelor",
     .channels = 8,
     .windows = 16,
     .samples = 2,
     .words = {0x1000, 0, 0xFFFF},
     .error = Kind::UnexpectedLength},
    {.name = "peloroc_partial_block",
     .model = "peloroc_pelor",
     .channels = 8,
     .windows = 16,
     .samples = 2,
     .words = {0x1000, 0, 0, 0x0305, 1, 0xFFFF},
     .error = Kind::UnexpectedLength},
    {.name = "peloroc_channel_past_end_after_stored_blocks",
     .model = "peloroc_pelor",
     .channels = 6,
     .windows = 16,
     .samples = 1,
     .words = {0x1000, 0, 0, 0x0001, 5, 0x0305, 6, 0xFFFF},
     .error = Kind::InvalidChannel},
    {.name = "peloroc_zero_chips",
     .model = "peloroc_pelor",
     .channels = 8,
     .windows = 16,
     .samples = 1,
     .settings = {{"num_chips", "0"}},
     .words = {0x1000, 0, 0, 0x0001, 5, 0xFFFF},
     .error = Kind::InvalidParameters},
    {.name = "peloroc_zero_block_length",
     .model = "peloroc_pelor",
     .channels = 8,
     .windows = 16,
     .samples = 0,
     .settings = {{"n_window_headers", "0"}},
     .words = {0x1000, 0, 0, 0xFFFF},
     .error = Kind::InvalidParameters},
    {.name = "peloroc_no_chip_headers_empty_segment",
     .model = "peloroc_pelor",
     .channels = 8,
     .windows = 16,
     .samples = 1,
     .settings = {{"n_chip_headers", "0"}},
     .words = {0xFFFF, 0x0001, 5, 0xFFFF},
     .expected = {{0, {5}, {1}, {0}}}},
};
// In the first case above, 0x1000 is chip 1 and 0x0305 is channel 3, window 5, so with 4 channels
// per chip the data goes to channel 1 * 4 + 3 = 7; sample 0x1FFF keeps its low 12 bits and becomes
// 4095. Words after the last stop word form one more segment, whose final word is dropped: 0x1234
// in the third case. A partial block is an error, while a segment of chip headers alone is
// accepted and adds nothing.
INSTANTIATE_TEST_SUITE_P(Peloroc, FamilyCases, ::testing::ValuesIn(kPeloroc),
                         [](const auto& info) { return info.param.name; });

// Tavikv3 and pelorv2, defaults: 3 event headers, 1 window header, 2 footers, n_last_bits 1.
const Case kTavikv3[] = {
    {.name = "tavikv3_header_0A0C",
     .model = "tavikv3",
     .channels = 4,
     .windows = 256,
     .samples = 2,
     .words = {0xE0, 0xE1, 0xE2, 0x0A0C, 0x1FFF, 0x0002, 0xF0},
     .expected = {{1, {4095, 1}, {6}, {0, 1}}}},
    // Channel numbers 2, 0, 2, 0: blocks 0 and 2 go to channel 0, blocks 1 and 3 to channel 2,
    // each block's samples kept together.
    {.name = "tavikv3_interleaved_blocks_window_major",
     .model = "pelorv2",
     .channels = 4,
     .windows = 256,
     .samples = 2,
     .words = {0xE0, 0xE1, 0xE2, 0x0402, 2, 4,  // channel 2 header, window 1
               0x0004, 6, 8,                    // channel 0 header, window 2
               0x0406, 10, 12,                  // channel 2 header, window 3
               0x0008, 14, 16,                  // channel 0 header, window 4
               0xF0},
     .expected = {{0, {1, 2, 5, 6}, {1, 3}, {0, 1, 4, 5}},
                  {2, {3, 4, 7, 8}, {2, 4}, {0, 1, 4, 5}}}},
    {.name = "tavikv3_no_blocks",
     .model = "tavikv3",
     .channels = 4,
     .windows = 256,
     .samples = 5,
     .words = {0xE0, 0xE1, 0xE2, 0xF0},
     .expected = {}},
    {.name = "tavikv3_shorter_than_headers",
     .model = "tavikv3",
     .channels = 4,
     .windows = 256,
     .samples = 2,
     .words = {0xE0, 0xE1},
     .error = Kind::UnexpectedLength},
    {.name = "tavikv3_not_whole_blocks",
     .model = "tavikv3",
     .channels = 4,
     .windows = 256,
     .samples = 2,
     .words = {0xE0, 0xE1, 0xE2, 0x0A0C, 1, 0xF0},
     .error = Kind::UnexpectedLength},
    {.name = "tavikv3_two_bytes",
     .model = "tavikv3",
     .channels = 4,
     .windows = 256,
     .samples = 0,
     .settings = {{"n_event_headers", "0"}},
     .words = {0x0A0C},
     .error = Kind::UnexpectedLength},
    {.name = "tavikv3_no_footers_would_read_past_end",
     .model = "tavikv3",
     .channels = 4,
     .windows = 256,
     .samples = 2,
     .settings = {{"n_footers", "0"}},
     .words = {0xE0, 0xE1, 0xE2, 0x0A0C, 1, 2, 0xF0},
     .error = Kind::UnexpectedLength},
    {.name = "tavikv3_region_ends_before_start",
     .model = "tavikv3",
     .channels = 4,
     .windows = 256,
     .samples = 2,
     .settings = {{"n_footers", "9"}},
     .words = {0xE0, 0xE1, 0xE2, 0x0A0C, 1, 2, 0xF0},
     .error = Kind::UnexpectedLength},
    {.name = "tavikv3_channel_past_end",
     .model = "tavikv3",
     .channels = 2,
     .windows = 256,
     .samples = 1,
     .words = {0xE0, 0xE1, 0xE2, 0x0002, 1, 0x0402, 1, 0xF0},
     .error = Kind::InvalidChannel},
    {.name = "tavikv3_zero_block_length",
     .model = "tavikv3",
     .channels = 2,
     .windows = 256,
     .samples = 0,
     .settings = {{"n_window_headers", "0"}},
     .words = {0xE0, 0xE1, 0xE2, 0xF0},
     .error = Kind::InvalidParameters},
};
// In header 0x0A0C, bits 9 and 10 give channel 1, bit 11 is ignored, and 0x0C >> 1 is window 6.
// Samples are shifted right by one too, so 0x1FFF becomes 4095. Times count from the first label
// of the same channel: in the interleaved case, labels 1, 3 and labels 2, 4 both give relative
// windows 0 and 2, hence times 0, 1, 4, 5. An event with headers and footer but no blocks is valid
// and yields empty lists.
INSTANTIATE_TEST_SUITE_P(Tavikv3, FamilyCases, ::testing::ValuesIn(kTavikv3),
                         [](const auto& info) { return info.param.name; });

// Kelvicv3, defaults: 1 channel header, 3 event headers, 1 window header, 2 footer words.
const Case kKelvicv3[] = {
    // 2 channels, 1 window, 2 samples: 2 x 1 x (2 x 3 + 1) + 8 = 22 bytes.
    {.name = "kelvicv3_two_channels_one_window",
     .model = "kelvicv3",
     .channels = 2,
     .windows = 8,
     .samples = 2,
     .words = {0xE0, 0xE1, 0xE2, 0x000A, 2, 0x3FFF, 0x040A, 6, 8, 0xD0, 0xF0},
     .expected = {{0, {1, 4095}, {5}, {0, 1}}, {1, {3, 4}, {5}, {0, 1}}}},
    // Fewer channels in the event than `channels`: the record holds the event's 2 lists.
    {.name = "kelvicv3_fewer_channels_than_board",
     .model = "kelvicv3",
     .channels = 4,
     .windows = 8,
     .samples = 2,
     .words = {0xE0, 0xE1, 0xE2, 0x040A, 2, 4, 0x000A, 6, 8, 0xD0, 0xF0},
     .expected = {{0, {3, 4}, {5}, {0, 1}}, {1, {1, 2}, {5}, {0, 1}}},
     .record_channels = 2},
    {.name = "kelvicv3_two_windows_wrapping",
     .model = "kelvicv3",
     .channels = 1,
     .windows = 8,
     .samples = 1,
     .words = {0xE0, 0xE1, 0xE2, 0x000E, 2, 0xD0, 0x0000, 4, 0xD0, 0xF0},
     .expected = {{0, {1, 2}, {7, 0}, {0, 1}}}},
    {.name = "kelvicv3_length_not_in_table",
     .model = "kelvicv3",
     .channels = 2,
     .windows = 8,
     .samples = 2,
     .words = {0xE0, 0xE1, 0xE2, 0x000A, 2, 4, 0xD0, 0xF0, 0},
     .error = Kind::UnexpectedLength},
    {.name = "kelvicv3_header_channel_past_event",
     .model = "kelvicv3",
     .channels = 4,
     .windows = 8,
     .samples = 2,
     .words = {0xE0, 0xE1, 0xE2, 0x080A, 2, 4, 0x000A, 6, 8, 0xD0, 0xF0},
     .error = Kind::InvalidChannel},
    {.name = "kelvicv3_no_footer_words",
     .model = "kelvicv3",
     .channels = 2,
     .windows = 8,
     .samples = 2,
     .settings = {{"n_footer_words", "0"}},
     .words = {0xE0, 0xE1, 0xE2, 0x000A, 2, 4, 0x040A, 6, 8, 0xD0, 0xF0},
     .error = Kind::UnexpectedLength},
    {.name = "kelvicv3_region_ends_before_start",
     .model = "kelvicv3",
     .channels = 2,
     .windows = 8,
     .samples = 2,
     .settings = {{"n_event_headers", "20"}},
     .words = {0xE0, 0xE1, 0xE2, 0x000A, 2, 4, 0x040A, 6, 8, 0xD0, 0xF0},
     .error = Kind::UnexpectedLength},
    {.name = "kelvicv3_zero_channel_block",
     .model = "kelvicv3",
     .channels = 2,
     .windows = 8,
     .samples = 0,
     .settings = {{"n_channel_headers", "0"}},
     .words = {0xE0, 0xE1, 0xE2, 0xF0},
     .error = Kind::InvalidParameters},
};
// The event length picks the channel and window counts, then the headers say where blocks go.
// 0x040A is channel 1, window 5; sample 0x3FFF is shifted right by one and cut to 12 bits, giving
// 4095. The 22 bytes of the first case are 14 of window data, 6 of event headers and 2 of closing
// word. That length means 2 channels, so header 0x080A, channel 2, is out of range even on a board
// with 4. Nine words, 18 bytes, fit no pair: with 2 samples the smallest lengths are 16, 22 and
// 24.
INSTANTIATE_TEST_SUITE_P(Kelvicv3, FamilyCases, ::testing::ValuesIn(kKelvicv3),
                         [](const auto& info) { return info.param.name; });

// Falunv1 with package_len 7 (2 samples) unless stated; stop word 0xFA5A.
const Settings kShortPackages = {{"package_len", "7"}};
// Seven words make a package: channel, two timing words, window number, two samples and the stop
// word. In the first case 0x0041 is masked to channel 1 and 0x0045 to window 5; the timing words
// keep 12 bits each, so 0x012 << 12 | 0x034 gives 0x12034.
const Case kFalunv1[] = {
    {.name = "falunv1_timing_and_mask",
     .model = "falunv1_mokur2",
     .channels = 4,
     .windows = 64,
     .samples = 2,
     .settings = kShortPackages,
     .words = {0x0041, 0xF012, 0x0034, 0x0045, 10, 11, 0xFA5A},
     .expected = {{1, {10, 11}, {5}, {0, 1}, {0x12034}}}},
    // Labels 60, 62, 1, 3 on a ring of 64 give relative windows 0, 2, 5, 7; channel 2 starts
    // at 61, one window after the shared reference 60.
    {.name = "falunv1_shared_reference_and_passes",
     .model = "falunv1_mokur2",
     .channels = 4,
     .windows = 64,
     .samples = 2,
     .settings = kShortPackages,
     .words = {0, 0, 1, 60, 1, 1, 0xFA5A,  //
               2, 0, 2, 61, 2, 2, 0xFA5A,  //
               0, 0, 3, 62, 3, 3, 0xFA5A,  //
               0, 0, 4, 1,  4, 4, 0xFA5A,  //
               0, 0, 5, 3,  5, 5, 0xFA5A},
     .expected =
         {{0, {1, 1, 3, 3, 4, 4, 5, 5}, {60, 62, 1, 3}, {0, 1, 4, 5, 10, 11, 14, 15}, {1, 3, 4, 5}},
          {2, {2, 2}, {61}, {2, 3}, {2}}}},
    {.name = "falunv1_empty_package_and_wrong_length_candidate",
     .model = "falunv1_mokur2",
     .channels = 4,
     .windows = 64,
     .samples = 2,
     .settings = kShortPackages,
     .words = {1, 0, 0, 4, 0, 0, 0xFA5A,  // no window
               1, 2, 0xFA5A,              // dropped candidate
               1, 0, 9, 5, 0, 7, 0xFA5A,  // first sample zero, second not: a window
               3, 3},                     // after the last stop word
     .expected = {{1, {0, 7}, {5}, {0, 1}, {9}}}},
    {.name = "falunv1_default_package_len",
     .model = "falunv1_mokur2",
     .channels = 2,
     .windows = 64,
     .samples = 32,
     .words = acq::testing::falunv1_words(1, 1),
     .expected = {{0,
                   {1,  4,  7,  10, 13, 16, 19, 22, 25, 28, 31, 34, 37, 40, 43, 46,
                    49, 52, 55, 58, 61, 64, 67, 70, 73, 76, 79, 82, 85, 88, 91, 94},
                   {0},
                   consecutive(0, 32),
                   {0}}}},
    {.name = "falunv1_stop_word_text",
     .model = "falunv1_mokur2",
     .channels = 2,
     .windows = 64,
     .samples = 2,
     .settings = {{"package_len", "7"}, {"stop_word", "\"beef\""}},
     .words = {1, 0, 0, 2, 5, 6, 0xBEEF},
     .expected = {{1, {5, 6}, {2}, {0, 1}, {0}}}},
    {.name = "falunv1_channel_past_end",
     .model = "falunv1_mokur2",
     .channels = 2,
     .windows = 64,
     .samples = 2,
     .settings = kShortPackages,
     .words = {2, 0, 0, 4, 1, 1, 0xFA5A},
     .error = Kind::InvalidChannel},
    {.name = "falunv1_zero_package_len",
     .model = "falunv1_mokur2",
     .channels = 2,
     .windows = 64,
     .samples = 2,
     .settings = {{"package_len", "0"}},
     .words = {2, 0, 0, 4, 1, 1, 0xFA5A},
     .error = Kind::InvalidParameters},
    {.name = "falunv1_package_shorter_than_samples",
     .model = "falunv1_mokur2",
     .channels = 2,
     .windows = 64,
     .samples = 4,
     .settings = kShortPackages,
     .words = {0, 0, 0, 4, 1, 1, 0xFA5A},
     .error = Kind::InvalidParameters},
};
// Time starts at the relative window times the samples per window: windows 0, 2, 5, 7 with 2
// samples start at 0, 4, 10, 14. The shared reference is why channel 2 begins at time 2, unlike
// Tavikv3, where a channel begins at 0. A candidate of the wrong length is dropped without an
// error, but a package_len that cannot hold the samples is refused: 4 samples need 4 + 4 + 1 = 9
// words, more than 7.
INSTANTIATE_TEST_SUITE_P(Falunv1, FamilyCases, ::testing::ValuesIn(kFalunv1),
                         [](const auto& info) { return info.param.name; });

// Gorvanv1 with samples 1 and defaults: V = 3, B = 13, T = 21 words.
Words gorvan_chunk(std::uint16_t chip, std::vector<std::array<std::uint16_t, 3>> blocks) {
    // The chip number and six filler words stand before the blocks, which are window, channel and
    // sample.
    Words w = {chip, 0, 0, 0, 0, 0, 0};
    for (auto& b : blocks)
        w.insert(w.end(), b.begin(), b.end());
    // Four blocks take the chunk to 19 words and padding adds the last 2; a fifth block would be
    // cut off here.
    w.resize(21, 0xCCCC);
    return w;
}
// Cuts a chunk short: 19 words keep the four blocks and lose just the padding.
Words first_words(Words w, std::size_t count) {
    w.resize(count);
    return w;
}
Words concat(std::vector<Words> parts) {
    Words w;
    for (auto& p : parts)
        w.insert(w.end(), p.begin(), p.end());
    return w;
}
// A chip holds 4 channels, so chip 2 covers 8 to 11. Blocks are placed by their channel word, not
// their position: the first block, channel 3, lands in 2 * 4 + 3 = 11.
const Case kGorvanv1[] = {
    {.name = "gorvanv1_chip2_channel3_is_11",
     .model = "gorvan",
     .channels = 16,
     .windows = 8,
     .samples = 1,
     .words =
         concat({gorvan_chunk(2, {{4, 3, 77}, {4, 0, 5}, {4, 1, 6}, {4, 2, 7}}), {0xFFFF, 0xFFFF}}),
     .expected =
         {{8, {5}, {4}, {0}}, {9, {6}, {4}, {0}}, {10, {7}, {4}, {0}}, {11, {77}, {4}, {0}}}},
    // The last chunk may be 2 words short; the 2 trailing words are never read.
    {.name = "gorvanv1_short_last_chunk_and_trailer",
     .model = "gorvan",
     .channels = 8,
     .windows = 8,
     .samples = 1,
     .words =
         concat({gorvan_chunk(0, {{1, 0, 10}, {1, 1, 11}, {1, 2, 12}, {1, 3, 13}}),
                 first_words(gorvan_chunk(1, {{2, 0, 20}, {2, 1, 21}, {2, 2, 22}, {2, 3, 23}}), 19),
                 {0x0009, 0x0009}}),
     .expected = {{0, {10}, {1}, {0}},
                  {1, {11}, {1}, {0}},
                  {2, {12}, {1}, {0}},
                  {3, {13}, {1}, {0}},
                  {4, {20}, {2}, {0}},
                  {5, {21}, {2}, {0}},
                  {6, {22}, {2}, {0}},
                  {7, {23}, {2}, {0}}}},
    {.name = "gorvanv1_shorter_than_one_chunk",
     .model = "gorvan",
     .channels = 8,
     .windows = 8,
     .samples = 1,
     .words = Words(20, 0),
     .error = Kind::UnexpectedLength},
    {.name = "gorvanv1_short_chunk",
     .model = "gorvan",
     .channels = 8,
     .windows = 8,
     .samples = 1,
     .words = Words(21 + 2 + 10, 0),
     .error = Kind::UnexpectedLength},
    {.name = "gorvanv1_one_window_header",
     .model = "gorvan",
     .channels = 8,
     .windows = 8,
     .samples = 2,
     .settings = {{"n_window_headers", "1"}},
     .words = Words(23, 0),
     .error = Kind::UnexpectedLength},
    {.name = "gorvanv1_channel_past_end_no_wrap",
     .model = "gorvan",
     .channels = 8,
     .windows = 8,
     .samples = 1,
     .words = concat({gorvan_chunk(0x4000, {{1, 0, 10}}), {0, 0}}),
     .error = Kind::InvalidChannel},
};
// Lengths in words: 21 + 19 + 2 passes, while 21 + 10 + 2 leaves a last chunk that is too small.
// With one window header and 2 samples a block still has 3 words, so 23 words is the usual size
// and the setting itself leads to the error. Chip 0x4000 times 4 is 0x10000, which would wrap to
// channel 0 in 16 bits; the expected InvalidChannel depends on the wider result.
INSTANTIATE_TEST_SUITE_P(Gorvanv1, FamilyCases, ::testing::ValuesIn(kGorvanv1),
                         [](const auto& info) { return info.param.name; });

// Edge cases every family meets alike: no bytes at all, and a length that is not whole 16-bit
// words (the family's words and one byte more).
struct Family {
    std::string name, model;
    std::uint64_t channels, windows, samples;
    Settings settings;
    Words odd_words;
    Kind empty_error = Kind::MissingData;  // gorvanv1: shorter than one chunk
};
// The odd case for gorvanv1 starts from 23 words, one whole chunk and the trailer, so apart from
// the extra byte its length is right. Falunv1 has no words there and is tested with a single byte,
// which must give UnexpectedLength, not the MissingData of an empty event.
const Family kFamilies[] = {
    {"peloroc", "peloroc_pelor", 8, 16, 2, {}, {0x1000}},
    {"tavikv3", "tavikv3", 4, 256, 2, {}, {1, 2, 3}},
    {"pelorv2", "pelorv2", 4, 256, 2, {}, {1, 2, 3}},
    {"kelvicv3", "kelvicv3", 2, 8, 2, {}, {1, 2, 3}},
    {"falunv1", "falunv1_mokur2", 2, 64, 2, kShortPackages, {}},
    {"gorvanv1", "gorvan", 8, 8, 1, {}, Words(23, 0), Kind::UnexpectedLength},
};

std::vector<Case> every_family_edges() {
    std::vector<Case> cases;
    for (const Family& f : kFamilies) {
        // Holds what both cases share; words stays empty, which makes the first copy an event of
        // no bytes.
        const Case shape = {.name = f.name,
                            .model = f.model,
                            .channels = f.channels,
                            .windows = f.windows,
                            .samples = f.samples,
                            .settings = f.settings};
        Case empty = shape;
        empty.name = f.name + "_empty";
        empty.error = f.empty_error;
        cases.push_back(empty);
        Case odd = shape;
        odd.name = f.name + "_odd";
        odd.words = f.odd_words;
        odd.error = Kind::UnexpectedLength;
        odd.odd_byte = true;
        cases.push_back(odd);
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(EveryFamily, FamilyCases, ::testing::ValuesIn(every_family_edges()),
                         [](const auto& info) { return info.param.name; });

// The bytes are a valid Kelvicv3 event and parse under the right name at the end, so the name
// alone causes the errors. peloroc and gorvanv1 are only labels for the families here; the cases
// above use the keys peloroc_pelor, peloroc_tavik and gorvan.
TEST(Dispatch, ModelKeysAreExact) {
    auto bytes = to_bytes(acq::testing::kelvicv3_words(1, 1, 2));
    for (const char* model : {"Kelvicv3", "kelvicv3 ", "peloroc", "", "gorvanv1"}) {
        auto parsed = acq::parse_event(bytes, make_params(model, 1, 8, 2));
        ASSERT_FALSE(parsed.has_value()) << model;
        EXPECT_EQ(parsed.error(), Kind::UnsupportedModel) << model;
    }
    EXPECT_TRUE(acq::parse_event(bytes, make_params("kelvicv3", 1, 8, 2)).has_value());
}

// An empty event gives MissingData for kelvicv3, so this pins the order: model first, then data.
TEST(Dispatch, UnknownModelIsReportedBeforeTheBytes) {
    auto parsed = acq::parse_event({}, make_params("kelvicv4", 1, 8, 2));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), Kind::UnsupportedModel);
}

// Three windows from 254 wrap to 0 on the ring of 256, while time runs on to 3 * 8 - 1 = 23.
TEST(Dispatch, Pelorv2AndTavikv3GiveTheSameLists) {
    auto bytes = to_bytes(acq::testing::tavikv3_words(4, 3, 8, 254));
    auto tavik = acq::parse_into<acq::Tavikv3Event>(bytes, make_params("tavikv3", 4, 256, 8));
    auto pelor = acq::parse_into<acq::Pelorv2Event>(bytes, make_params("pelorv2", 4, 256, 8));
    ASSERT_TRUE(tavik.has_value() && pelor.has_value());
    // The two event types differ, so the comparison goes through their common base.
    EXPECT_EQ(static_cast<const ChannelLists&>(*tavik), static_cast<const ChannelLists&>(*pelor));
    EXPECT_EQ(tavik->window_labels[3], (std::vector<std::uint16_t>{254, 255, 0}));
    EXPECT_EQ(tavik->time[3].back(), 23);
}

// One parser handles events of growing length, so anything it kept from the event before would
// show up against the fresh parse.
TEST(Dispatch, ReusedParserMatchesPerEventParsing) {
    auto params = make_params("kelvicv3", 4, 8, 64);
    auto parser = acq::EventParser::for_params(params);
    ASSERT_TRUE(parser.has_value());
    // Stops at 7 windows because the length table leaves out the full ring of 8.
    for (std::uint64_t windows = 1; windows < 8; ++windows) {
        auto bytes = to_bytes(acq::testing::kelvicv3_words(4, windows, 64));
        auto once = parser->parse(bytes);
        auto each = acq::parse_event(bytes, params);
        ASSERT_TRUE(once.has_value() && each.has_value());
        EXPECT_EQ(acq::channel_lists(*once), acq::channel_lists(*each));
        EXPECT_EQ(acq::channel_lists(*once).window_labels[0].size(), windows);
    }
}

// Lengths follow 2 * windows * (channels * 65 + 1) + 8, where 65 is one channel header and 64
// samples: 4 channels and 3 windows give 2 * 3 * 261 + 8 = 1574, and 2 channels with 1 window give
// 270.
TEST(Kelvicv3LengthTable, WorkedLengths) {
    auto cache = acq::kelvicv3::ParamsCache::from(make_params("kelvicv3", 4, 8, 64));
    // Zero bytes will do, as the expected counts depend on the length and not on the content.
    std::vector<std::uint8_t> event(1574);
    EXPECT_EQ(acq::kelvicv3::get_chan_winds(event, cache),
              (std::pair<std::uint64_t, std::uint64_t>{4, 3}));
    event.resize(270);
    EXPECT_EQ(acq::kelvicv3::get_chan_winds(event, cache),
              (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
    // (274 - 8) / 2 is 133, which no pair of up to 4 channels and 7 windows produces.
    event.resize(274);
    EXPECT_FALSE(acq::kelvicv3::get_chan_winds(event, cache).has_value());
    // Windows counts stop one short of `windows`; fewer than 2 windows leave the table empty.
    event.resize(2 * 8 * (4 * 65 + 1) + 8);
    EXPECT_FALSE(acq::kelvicv3::get_chan_winds(event, cache).has_value());
    auto one_window = acq::kelvicv3::ParamsCache::from(make_params("kelvicv3", 4, 1, 64));
    event.resize(270);
    EXPECT_FALSE(acq::kelvicv3::get_chan_winds(event, one_window).has_value());
}

// The two readings are 2 * 3 * (1 * 2 + 1) + 8 and 2 * 1 * (4 * 2 + 1) + 8. The expected pair pins
// which one wins, so a change in how the table settles equal lengths shows up here.
TEST(Kelvicv3LengthTable, SharedLengthResolvesToFewerChannels) {
    // samples 1 (N = 2): 1 channel x 3 windows and 4 channels x 1 window are both 26 bytes.
    auto cache = acq::kelvicv3::ParamsCache::from(make_params("kelvicv3", 4, 4, 1));
    std::vector<std::uint8_t> event(26);
    EXPECT_EQ(acq::kelvicv3::get_chan_winds(event, cache),
              (std::pair<std::uint64_t, std::uint64_t>{1, 3}));
    // A pair counts only when its event and window headers fit the event.
    auto tall = acq::kelvicv3::ParamsCache::from(
        make_params("kelvicv3", 4, 4, 1, {{"n_event_headers", "11"}}));
    EXPECT_FALSE(acq::kelvicv3::get_chan_winds(event, tall).has_value());
}

// Starting at 509 on a ring of 512 makes the 7 windows wrap after 511. Labels wrap with them, but
// time stays one unbroken run from 0 to 447.
TEST(Kelvicv3, RealisticEventParses) {
    auto bytes = to_bytes(acq::testing::kelvicv3_words(4, 7, 64, 509));
    auto parsed = acq::parse_into<acq::Kelvicv3Event>(bytes, make_params("kelvicv3", 4, 512, 64));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
    for (std::size_t ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(parsed->data[ch].size(), 7u * 64);
        EXPECT_EQ(parsed->window_labels[ch],
                  (std::vector<std::uint16_t>{509, 510, 511, 0, 1, 2, 3}));
        EXPECT_EQ(parsed->time[ch], consecutive(0, 7 * 64));
        // Sample 64 is the first of the second window, label 510, so this catches blocks stored in
        // the wrong order. The builder shifted the value left by one and the parser must undo
        // that.
        EXPECT_EQ(parsed->data[ch][64], acq::testing::sample_value(ch, 510, 0));
    }
}

}  // namespace
