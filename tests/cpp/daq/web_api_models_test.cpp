/*
 * Pins how the web API turns outside text into typed values and back: error answers, hex strings,
 * stop words, query strings, JSON bodies and UTF-8. The tests share no state, and each feeds
 * literal input to one model or helper and compares the result with a literal. Parsers report bad
 * input through an empty or error result, so refusals are checked as values, not as exceptions.
 */
#include "daq/web_api/models.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/utf8.hpp"
#include "daq/util/hex.hpp"
#include "daq/web_api/request_error.hpp"

namespace {

using daq::web_api::Bytes;
using daq::web_api::DataFormatConfig;
using daq::web_api::QueryParams;
using daq::web_api::RequestError;
using Kind = RequestError::Kind;

// Clients decide on `error_id` (the kind's position) and show `message`: both are the API's
// contract, so a few representative rows are pinned here, the first and the last kind among them.
TEST(RequestError, AnswersCarryTheContractIdMessageAndStatus) {
    struct Case {
        Kind kind;
        unsigned status;
        const char* body;
    };
    const Case cases[] = {
        {Kind::UnknownError, 500, R"({"error_id":0,"message":"unknown error occurred"})"},
        {Kind::NoConnection, 409, R"({"error_id":4,"message":"there is no connection"})"},
        {Kind::NoSuchAcquisition, 400,
         R"({"error_id":9,"message":"no acquisition with the given name"})"},
        {Kind::ResponseTimeout, 408,
         R"({"error_id":13,"message":"timed out while waiting for a response"})"},
        {Kind::NoSampleMetadata, 404,
         R"({"error_id":16,"message":"no output acquisition with metadata to parse the sampled events with"})"},
    };
    for (const auto& c : cases) {
        auto response = RequestError(c.kind).response();
        EXPECT_EQ(response.result_int(), c.status) << c.body;
        EXPECT_EQ(response[boost::beast::http::field::content_type], "application/json");
        // Compared as text, so member order and spacing count as well as the values.
        EXPECT_EQ(response.body(), c.body);
    }
}

TEST(Hex, DecodesEitherCaseAndRefusesOddCountsAndOtherCharacters) {
    EXPECT_EQ(daq::util::decode_hex("AD00fF"), (Bytes{0xad, 0x00, 0xff}));
    // Empty text is a valid encoding of no bytes, unlike the refusals below.
    EXPECT_EQ(daq::util::decode_hex(""), Bytes{});
    // "0g" and "0x12" have even lengths, so only the character check can refuse them; a 0x prefix
    // is not skipped.
    for (const char* bad : {"a", "abc", "0g", "0x12", " 12", "12 "})
        EXPECT_FALSE(daq::util::decode_hex(bad).has_value()) << bad;
    EXPECT_EQ(daq::util::encode_hex({0xad, 0x0b, 0xff}), "ad0bff");
}

TEST(DataFormatConfig, ParsesStopWordsIntoThePackagerConfiguration) {
    auto config = DataFormatConfig{"kelvicv3", "FACEfeed", "cafe"}.parse();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->model, "kelvicv3");
    EXPECT_EQ(config->event_stop_word, (Bytes{0xfa, 0xce, 0xfe, 0xed}));
    EXPECT_EQ(config->answer_stop_word, (Bytes{0xca, 0xfe}));
    // Empty stop words are accepted, while seven digits or a `g` below make the whole parse fail.
    EXPECT_TRUE((DataFormatConfig{"m", "", ""}.parse().has_value()));
    EXPECT_FALSE((DataFormatConfig{"m", "facefee", "cafe"}.parse().has_value()));
    EXPECT_FALSE((DataFormatConfig{"m", "facefeed", "cafg"}.parse().has_value()));
}

TEST(QueryModels, MissingRepeatedAndMistypedMembersDoNotFit) {
    using daq::web_api::AcquisitionShowParams;
    using daq::web_api::EventLocator;
    auto show = AcquisitionShowParams::from_query(QueryParams::parse("name=day1%2Frun3&len=true"));
    ASSERT_TRUE(show.has_value());
    EXPECT_EQ(show->name, "day1/run3");
    // An absent flag reads as false, as `path` does here, whereas an absent `name` is an error.
    EXPECT_TRUE(show->flags.len);
    EXPECT_FALSE(show->flags.path);
    EXPECT_EQ(AcquisitionShowParams::from_query(QueryParams::parse("len=true")).error(),
              "missing field `name`");
    EXPECT_FALSE(AcquisitionShowParams::from_query(QueryParams::parse("name=a&len=1")));
    EXPECT_FALSE(EventLocator::from_query(QueryParams::parse("acquisition=a&index=-1")));
    EXPECT_FALSE(EventLocator::from_query(QueryParams::parse("acquisition=a&index=1&index=2")));
    // 2^64 - 1 is the largest 64-bit index; going through a signed integer or a double would lose
    // it.
    EXPECT_EQ(
        EventLocator::from_query(QueryParams::parse("acquisition=a&index=18446744073709551615"))
            ->index,
        18446744073709551615ull);
}

TEST(JsonModels, DataPackagesNeedAnArrayOfStrings) {
    using daq::web_api::DataPackages;
    auto packages = DataPackages::from_json(boost::json::parse(R"({"packages": ["ad00", "01"]})"));
    ASSERT_TRUE(packages.has_value());
    // The strings stay hex text at this stage: "ad00" is not yet two bytes.
    EXPECT_EQ(packages->packages, (std::vector<std::string>{"ad00", "01"}));
    // In turn: no member, a string for the array, a number as element, an array for the object.
    for (const char* bad : {R"({})", R"({"packages": "ad"})", R"({"packages": [1]})", "[]"})
        EXPECT_FALSE(DataPackages::from_json(boost::json::parse(bad)).has_value()) << bad;
}

TEST(Utf8, InvalidSequencesAreDetectedAndReplaced) {
    EXPECT_TRUE(common::is_utf8("run-\xc3\xa9t\xc3\xa9"));
    EXPECT_FALSE(common::is_utf8("run\xff"));
    EXPECT_FALSE(common::is_utf8("\xed\xa0\x80"));  // a surrogate
    // The one bad byte becomes the three bytes of U+FFFD and its neighbours stay. The letter after
    // `\xff` must not be a hex digit, or the escape would swallow it.
    EXPECT_EQ(common::utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
