// The JSON text of answers and the API document's refusal of undocumented routes.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "daq/web_api/json_text.hpp"
#include "daq/web_api/openapi_document.hpp"
#include "daq/web_api/responses.hpp"

namespace {

namespace json = boost::json;
using daq::web_api::json_text;

TEST(JsonText, FloatsReadAsPeopleWriteThem) {
    // The expected text is compared exactly, so a change in digits, exponent style or spacing
    // fails here even when the number itself stays equal.
    struct Case {
        json::value value;
        const char* text;
    };
    // A whole double keeps its decimal point, so 100.0 reads back as a floating-point value and
    // not as an integer. The float 73.68421f widens exactly to a double that is slightly more than
    // 73.68421, hence the longer expected digits.
    const Case cases[] = {
        {100.0, "100.0"},
        {static_cast<double>(73.68421f), "73.68421173095703"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {json::value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        {json::value(-3), "-3"},
        {json::object{{"usage", 50.0}, {"name", "cpu \"0\""}, {"list", json::array{1.5, nullptr}}},
         R"({"usage":50.0,"name":"cpu \"0\"","list":[1.5,null]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_text(c.value), c.text);
        // NaN and infinity have no JSON form and become null, which parses to a null value unequal
        // to the double, so the round trip leaves them out.
        if (std::string_view(c.text) != "null") {
            EXPECT_EQ(json::parse(json_text(c.value)), c.value) << c.text;
        }
    }
}

TEST(JsonText, AnswersUseIt) {
    // Boost.JSON's own serializer writes this number as 1E2, so the expected body shows that
    // json_ok formats numbers as json_text does.
    auto response = daq::web_api::json_ok(json::object{{"usage", 100.0f}});
    EXPECT_EQ(response.body(), R"({"usage":100.0})");
}

// The refusal tests copy this accepted route and change one part of it, so a throw can be put down
// to that part.
daq::web_api::Route documented_route() {
    daq::web_api::Route route;
    route.method = boost::beast::http::verb::get;
    route.path = "/a";
    route.doc = {"get_a", "tag", "Get a.", "", nullptr, nullptr, {{200, "Always", nullptr}}};
    return route;
}

TEST(OpenApiDocument, RefusesARouteWithoutItsDocumentation) {
    using daq::web_api::openapi_document;
    EXPECT_NO_THROW(openapi_document({documented_route()}));

    auto no_responses = documented_route();
    no_responses.doc.responses.clear();
    auto no_operation_id = documented_route();
    no_operation_id.doc.operation_id.clear();
    auto undocumented = documented_route();
    undocumented.doc = {};
    for (const auto& route : {no_responses, no_operation_id, undocumented})
        EXPECT_THROW(openapi_document({route}), std::logic_error);

    // The twin differs in its path alone, so both routes carry the operation id get_a and that
    // clash is what must throw.
    auto twin = documented_route();
    twin.path = "/b";
    EXPECT_THROW(openapi_document({documented_route(), twin}), std::logic_error);
}

TEST(OpenApiDocument, RefusesAReferenceToNoComponent) {
    daq::web_api::ModelDoc stray;
    stray.name = "NotAComponent";
    auto route = documented_route();
    route.doc.responses = {{200, "Always", &stray}};
    EXPECT_THROW(daq::web_api::openapi_document({route}), std::logic_error);
}

}  // namespace
