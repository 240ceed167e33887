#include "acq/calibration/pedestals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "acq/calibration/gzip.hpp"
#include "acq/calibration/gzip_support.hpp"
#include "acq/calibration/pickle_reader.hpp"
#include "acq/parsing/event_builders.hpp"

namespace {

using acq::DecodingError;
using acq::Pedestals;
using acq::testing::from_hex;
using acq::testing::gzip_compress;
using acq::testing::make_params;
using Kind = DecodingError::Kind;

// Pickles written by Python's pickle module for [[[1, 2.5], [True, -3]], ((4, 5.25),)].
struct Fixture {
    const char* name;
    const char* hex;
};
const Fixture kTableFixtures[] = {
    {"protocol 0",
     "286c70300a286c70310a286c70320a49310a6146322e350a6161286c70330a4930310a61492d330a616161282849"
     "340a46352e32350a7470340a7470350a612e"},
    {"protocol 2",
     "80025d7100285d7101285d7102284b01474004000000000000655d710328884afdffffff65654b04474015000000"
     "000000867104857105652e"},
    {"protocol 4",
     "80049531000000000000005d94285d94285d94284b01474004000000000000655d9428884afdffffff65654b0447"
     "401500000000000086948594652e"},
    {"protocol 5",
     "80059531000000000000005d94285d94285d94284b01474004000000000000655d9428884afdffffff65654b0447"
     "401500000000000086948594652e"},
};

std::expected<std::optional<Pedestals>, DecodingError> decode_hex(const char* hex) {
    return Pedestals::from_bytes(gzip_compress(from_hex(hex)));
}

TEST(PedestalsDecoding, EveryProtocolGivesTheSameTable) {
    const Pedestals::Table expected = {{{1, 2.5}, {1, -3}}, {{4, 5.25}}};
    for (const auto& fixture : kTableFixtures) {
        auto decoded = decode_hex(fixture.hex);
        ASSERT_TRUE(decoded.has_value()) << fixture.name << ": " << decoded.error().debug();
        ASSERT_TRUE(decoded->has_value()) << fixture.name;
        EXPECT_EQ((*decoded)->table(), expected) << fixture.name;
    }
}

TEST(PedestalsDecoding, NoneMeansNoPedestals) {
    for (const char* hex : {"4e2e", "80044e2e"}) {
        auto decoded = decode_hex(hex);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
        EXPECT_FALSE(decoded->has_value());
    }
}

TEST(PedestalsDecoding, PlainValuesOfEveryForm) {
    struct Case {
        const char* name;
        const char* hex;
        Pedestals::Table expected;
    };
    const float big = 1180591620717411303424.0f;  // 2**70
    const Case cases[] = {
        {"long ints, protocol 2",
         "80025d71005d71015d7102288a090000000000000000408a090000000000000000c06561612e",
         {{{big, -big}}}},
        {"long ints, protocol 0",
         "286c70300a286c70310a286c70320a4c313138303539313632303731373431313330333432344c0a614c2d31"
         "3138303539313632303731373431313330333432344c0a6161612e",
         {{{big, -big}}}},
        {"a list shared through the memo",
         "80025d71005d7101285d710228473ff0000000000000474000000000000000"
         "65680265612e",
         {{{1, 2}, {1, 2}}}},
    };
    for (const auto& c : cases) {
        auto decoded = decode_hex(c.hex);
        ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().debug();
        ASSERT_TRUE(decoded->has_value()) << c.name;
        EXPECT_EQ((*decoded)->table(), c.expected) << c.name;
    }
    const std::string_view protocol0 = "(lp0\n(lp1\n(lp2\nFinf\naF1e+100\naF-0.5\naaa.";
    auto floats = Pedestals::from_bytes(gzip_compress(
        std::span(reinterpret_cast<const std::uint8_t*>(protocol0.data()), protocol0.size())));
    ASSERT_TRUE(floats.has_value()) << floats.error().debug();
    const auto& row = (*floats)->table()[0][0];
    EXPECT_TRUE(std::isinf(row[0]) && std::isinf(row[1]));
    EXPECT_EQ(row[2], -0.5f);
}

TEST(PedestalsDecoding, RefusesAnythingButPlainValues) {
    struct Case {
        const char* name;
        std::string pickle_hex;
        Kind kind;
    };
    const Case cases[] = {
        {"a global (the float class)",
         "8004951f000000000000005d945d945d948c086275696c74696e73948c05666c6f61749493946161612e",
         Kind::Pickle},
        {"a call through reduce, protocol 2",
         "800263706f7369780a73797374656d0a710058070000006563686f20686971018571025271032e",
         Kind::Pickle},
        {"a call through reduce, protocol 0",
         "63706f7369780a73797374656d0a70300a28566563686f2068690a70310a7470320a5270330a2e",
         Kind::Pickle},
        {"a text", "8004950e000000000000005d945d945d948c0161946161612e", Kind::Pickle},
        {"a dict", "80025d71005d71017d710261612e", Kind::Pickle},
        {"a flat list", "80025d7100284b014b02652e", Kind::Shape},
        {"a list containing itself", "80025d71005d7101680161612e", Kind::Shape},
        {"a number", "80024b012e", Kind::Shape},
        {"trailing data", "4e2e00", Kind::TrailingData},
        {"truncated", "80025d7100285d", Kind::Pickle},
        {"no stop", "80024e", Kind::Pickle},
        {"protocol 6", "80064e2e", Kind::Pickle},
        {"missing memo entry", "8002680a2e", Kind::Pickle},
        {"append to a tuple", "8002294b0161", Kind::Pickle},
        {"append to a list below a mark", "5d284e612e", Kind::Pickle},
        {"empty", "", Kind::Pickle},
    };
    for (const auto& c : cases) {
        auto decoded = decode_hex(c.pickle_hex.c_str());
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.name << ": " << decoded.error().debug();
    }
}

TEST(PedestalsDecoding, GzipFailures) {
    auto pickle_bytes = from_hex("4e2e");
    auto compressed = gzip_compress(pickle_bytes);
    auto truncated = compressed;
    truncated.resize(truncated.size() - 4);
    auto damaged = compressed;
    damaged[12] ^= 0xFF;
    auto garbage_after = compressed;
    garbage_after.push_back(0x42);
    for (const auto& bytes : {truncated, damaged, garbage_after, pickle_bytes}) {
        auto decoded = Pedestals::from_bytes(bytes);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind, Kind::Gzip) << decoded.error().debug();
    }
    // Concatenated members decompress to their concatenation; here that is trailing data.
    auto twice = compressed;
    twice.insert(twice.end(), compressed.begin(), compressed.end());
    auto decoded = Pedestals::from_bytes(twice);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, Kind::TrailingData);
}

TEST(PedestalsDecoding, DecompressedSizeIsBounded) {
    std::vector<std::uint8_t> zeros(1 << 20, 0);
    auto compressed = gzip_compress(zeros);
    EXPECT_TRUE(acq::gunzip(compressed, 1 << 20).has_value());
    auto bounded = acq::gunzip(compressed, (1 << 20) - 1);
    ASSERT_FALSE(bounded.has_value());
    EXPECT_EQ(bounded.error().kind, Kind::Gzip);
}

// Pedestal value of channel c, window w, position p in the correction tests.
float ped(std::size_t c, std::size_t w, std::size_t p) {
    return static_cast<float>(c * 1000 + w * 10 + p);
}
Pedestals::Table make_table(std::size_t channels, std::size_t windows, std::size_t samples) {
    Pedestals::Table t(channels,
                       std::vector<std::vector<float>>(windows, std::vector<float>(samples)));
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t w = 0; w < windows; ++w)
            for (std::size_t p = 0; p < samples; ++p)
                t[c][w][p] = ped(c, w, p);
    return t;
}

TEST(PedestalsCorrection, EachWindowUsesTheRowOfItsLabel) {
    Pedestals pedestals(make_table(2, 8, 4));
    acq::ChannelLists event(2);
    event.window_labels[1] = {7, 2};
    event.data[1] = std::vector<float>(8, 5000);
    ASSERT_TRUE(pedestals.correct(event, make_params("tavikv3", 2, 8, 4)).has_value());
    for (std::size_t p = 0; p < 4; ++p) {
        EXPECT_EQ(event.data[1][p], 5000 - ped(1, 7, p));
        EXPECT_EQ(event.data[1][4 + p], 5000 - ped(1, 2, p));
    }
}

TEST(PedestalsCorrection, Cases) {
    struct Case {
        const char* name;
        std::size_t table_channels;
        std::uint64_t channels, samples;
        std::size_t record_channels;
        std::size_t channel;
        std::vector<std::uint16_t> labels;
        std::size_t data_len;
        bool ok;
    };
    const Case cases[] = {
        {"labels but no data: left alone", 2, 2, 4, 2, 1, {1}, 0, true},
        {"data longer than labels x samples", 2, 2, 4, 2, 1, {1}, 5, false},
        {"data shorter than one window", 2, 2, 4, 2, 1, {1}, 3, true},
        {"label past the table's windows", 2, 2, 4, 2, 1, {8}, 4, false},
        {"row shorter than samples", 2, 2, 5, 2, 1, {1}, 5, false},
        {"channel missing from the table, with data", 1, 2, 4, 2, 1, {1}, 4, false},
        {"channel missing from the table, without labels", 1, 2, 4, 2, 0, {1}, 4, true},
        {"samples 0 with labels and data", 2, 2, 0, 2, 1, {1}, 4, false},
        {"channels 0: nothing to do", 2, 0, 4, 2, 1, {9}, 99, true},
        {"record with fewer lists than channels", 2, 4, 4, 2, 1, {1}, 4, true},
    };
    for (const auto& c : cases) {
        Pedestals pedestals(make_table(c.table_channels, 8, 4));
        acq::ChannelLists event(c.record_channels);
        event.window_labels[c.channel] = c.labels;
        event.data[c.channel] = std::vector<float>(c.data_len, 1);
        auto result = pedestals.correct(event, make_params("tavikv3", c.channels, 8, c.samples));
        EXPECT_EQ(result.has_value(), c.ok) << c.name;
    }
}

TEST(PedestalsCorrection, NanPedestalsGiveNan) {
    Pedestals pedestals(Pedestals::Table{{{std::numeric_limits<float>::quiet_NaN()}}});
    acq::ChannelLists event(1);
    event.window_labels[0] = {0};
    event.data[0] = {3};
    ASSERT_TRUE(pedestals.correct(event, make_params("tavikv3", 1, 8, 1)).has_value());
    EXPECT_TRUE(std::isnan(event.data[0][0]));
}

}  // namespace
