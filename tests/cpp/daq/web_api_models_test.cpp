#include "daq/web_api/models.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "daq/web_api/request_error.hpp"

namespace {

using daq::web_api::Bytes;
using daq::web_api::DataFormatConfig;
using daq::web_api::QueryParams;
using daq::web_api::RequestError;
using Kind = RequestError::Kind;

TEST(RequestError, EveryKindHasItsIdStatusAndBody) {
    struct Case {
        Kind kind;
        int id;
        unsigned status;
        const char* message;
    };
    const Case cases[] = {
        {Kind::UnknownError, 0, 500, "unknown error occurred"},
        {Kind::InvalidArguments, 1, 400, "invalid arguments"},
        {Kind::InvalidConnectionType, 2, 409, "invalid connection type"},
        {Kind::ConnectionConfigurationFailed, 3, 500, "failed to configure connection"},
        {Kind::NoConnection, 4, 409, "there is no connection"},
        {Kind::ConnectionFailed, 5, 400, "failed to open a connection"},
        {Kind::DisconnectFailed, 6, 500, "failed to disconnect"},
        {Kind::AcquisitionExists, 7, 400, "already exists"},
        {Kind::InvalidAcquisitionName, 8, 400, "acquisition name is invalid"},
        {Kind::NoSuchAcquisition, 9, 400, "no acquisition with the given name"},
        {Kind::EventIndexOutOfBounds, 10, 400, "event index out of bounds"},
        {Kind::EventUnreadable, 11, 500, "event could not be read"},
        {Kind::WorkersNotStarted, 12, 412, "workers were not started"},
        {Kind::ResponseTimeout, 13, 408, "timed out while waiting for a response"},
    };
    for (const auto& c : cases) {
        RequestError error(c.kind);
        auto response = error.response();
        EXPECT_EQ(response.result_int(), c.status) << c.message;
        EXPECT_EQ(response[boost::beast::http::field::content_type], "application/json");
        EXPECT_EQ(response.body(), boost::json::serialize(boost::json::object{
                                       {"error_id", c.id}, {"message", c.message}}));
    }
    EXPECT_EQ(RequestError(Kind::NoSuchAcquisition).response().body(),
              R"({"error_id":9,"message":"no acquisition with the given name"})");
}

TEST(Hex, DecodesEitherCaseAndRefusesOddCountsAndOtherCharacters) {
    EXPECT_EQ(daq::web_api::decode_hex("AD00fF"), (Bytes{0xad, 0x00, 0xff}));
    EXPECT_EQ(daq::web_api::decode_hex(""), Bytes{});
    for (const char* bad : {"a", "abc", "0g", "0x12", " 12", "12 "})
        EXPECT_FALSE(daq::web_api::decode_hex(bad).has_value()) << bad;
    EXPECT_EQ(daq::web_api::encode_hex({0xad, 0x0b, 0xff}), "ad0bff");
}

TEST(DataFormatConfig, ParsesStopWordsIntoThePackagerConfiguration) {
    auto config = DataFormatConfig{"kelvicv3", "FACEfeed", "cafe"}.parse();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->model, "kelvicv3");
    EXPECT_EQ(config->event_stop_word, (Bytes{0xfa, 0xce, 0xfe, 0xed}));
    EXPECT_EQ(config->answer_stop_word, (Bytes{0xca, 0xfe}));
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
    EXPECT_TRUE(show->flags.len);
    EXPECT_FALSE(show->flags.path);
    EXPECT_EQ(AcquisitionShowParams::from_query(QueryParams::parse("len=true")).error(),
              "missing field `name`");
    EXPECT_FALSE(AcquisitionShowParams::from_query(QueryParams::parse("name=a&len=1")));
    EXPECT_FALSE(EventLocator::from_query(QueryParams::parse("acquisition=a&index=-1")));
    EXPECT_FALSE(EventLocator::from_query(QueryParams::parse("acquisition=a&index=1&index=2")));
    EXPECT_EQ(
        EventLocator::from_query(QueryParams::parse("acquisition=a&index=18446744073709551615"))
            ->index,
        18446744073709551615ull);
}

TEST(JsonModels, DataPackagesNeedAnArrayOfStrings) {
    using daq::web_api::DataPackages;
    auto packages = DataPackages::from_json(boost::json::parse(R"({"packages": ["ad00", "01"]})"));
    ASSERT_TRUE(packages.has_value());
    EXPECT_EQ(packages->packages, (std::vector<std::string>{"ad00", "01"}));
    for (const char* bad : {R"({})", R"({"packages": "ad"})", R"({"packages": [1]})", "[]"})
        EXPECT_FALSE(DataPackages::from_json(boost::json::parse(bad)).has_value()) << bad;
}

TEST(Utf8, InvalidSequencesAreDetectedAndReplaced) {
    EXPECT_TRUE(daq::web_api::is_utf8("run-\xc3\xa9t\xc3\xa9"));
    EXPECT_FALSE(daq::web_api::is_utf8("run\xff"));
    EXPECT_FALSE(daq::web_api::is_utf8("\xed\xa0\x80"));  // a surrogate
    EXPECT_EQ(daq::web_api::utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
