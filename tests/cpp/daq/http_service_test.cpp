/*
 * Serves a small table of test routes on a loopback port and talks to it with a blocking HTTP
 * client. A request passes through the router to a handler, which extracts its query or body into
 * a typed struct and answers with text, or with the extractor's own error response. The server
 * runs on its own runtime threads, so the test thread can block on its sockets. Aborting the
 * service task ends it, in the teardown and in one test on purpose.
 */
#include "daq/web_api/serve.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/value.hpp>

#include "daq/server/runtime.hpp"
#include "daq/util/task.hpp"
#include "daq/web_api/extract.hpp"
#include "daq/workers/protocol.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace daq::web_api;

// Query model for the test routes: from_query turns the raw parameters into a value or an error
// text, which extract_query puts into its response.
struct CountQuery {
    std::uint32_t count;
    static std::expected<CountQuery, std::string> from_query(const QueryParams& q) {
        auto count = q.required_number<std::uint32_t>("count");
        if (!count)
            return std::unexpected(count.error());
        return CountQuery{*count};
    }
};

// The body counterpart, read from parsed JSON.
struct NameBody {
    std::string name;
    static std::expected<NameBody, std::string> from_json(const boost::json::value& v) {
        const auto* object = v.if_object();
        // Anything but an object ends up as a null name too, so a JSON array or number is reported
        // as the missing field.
        const auto* name = object ? object->if_contains("name") : nullptr;
        if (!name)
            return std::unexpected("missing field `name`");
        if (!name->is_string())
            return std::unexpected("invalid type: expected a string");
        return NameBody{std::string(name->as_string())};
    }
};

// The failed extraction carries its complete response, status included, so the handler just passes
// it on.
asio::awaitable<Response> counted(RequestContext context) {
    auto query = extract_query<CountQuery>(context.query);
    if (!query)
        co_return query.error().response();
    co_return text_response(http::status::ok, std::to_string(query->count));
}

asio::awaitable<Response> named(RequestContext context) {
    auto body = extract_json<NameBody>(context.request);
    if (!body)
        co_return body.error().response();
    co_return text_response(http::status::ok, body->name);
}

// Stands for a handler whose worker no longer answers: expect_response gets an empty optional and
// throws, so the 200 below is not reached.
asio::awaitable<Response> broken(RequestContext) {
    std::optional<int> no_answer;
    daq::workers::expect_response(no_answer,
                                  "package worker request failed; the channels were dropped");
    co_return empty_response(http::status::ok);
}

// Starts a fresh server for each test. The acceptor belongs to the server's runtime, the client
// sockets to client_io_, which is never run because the client makes blocking calls alone.
class HttpService : public ::testing::Test {
  protected:
    // The socket already listens before the service is spawned, so a client can connect even if
    // the accept loop has not started yet; the system queues it.
    void SetUp() override {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        std::vector<Route> routes{
            {http::verb::get, "/count", counted, {}},
            {http::verb::post, "/name", named, {}},
            {http::verb::get, "/broken", broken, {}},
            {http::verb::get, "/files/*rest", counted, {}},
        };
        auto router = std::make_shared<const Router>(std::move(routes));
        service_ = daq::util::spawn_task(
            runtime_.executor(), serve_router(acceptor_, router, ServerState::create("/tmp")),
            "test service");
    }
    // Waits for the task to end, so that it no longer uses the acceptor when the fixture's members
    // are destroyed.
    void TearDown() override {
        service_.abort();
        EXPECT_TRUE(service_.wait_for(std::chrono::seconds(5)));
    }

    tcp::socket connect() {
        tcp::socket socket(client_io_);
        socket.connect(acceptor_.local_endpoint());
        return socket;
    }

    // Sends one request and blocks for its answer. A network error throws and so fails the test,
    // which is how a connection closed too early shows up.
    http::response<http::string_body> exchange(tcp::socket& socket, http::verb method,
                                               std::string target, std::string body = {},
                                               std::string content_type = {}) {
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, "127.0.0.1");
        if (!content_type.empty())
            request.set(http::field::content_type, content_type);
        request.body() = std::move(body);
        // Sets Content-Length from the body, so it has to come after the body is in place.
        request.prepare_payload();
        http::write(socket, request);
        // Local to the call, so bytes read past this response would be lost. That is fine as long
        // as a connection has one request in flight at a time.
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return response;
    }

    // Must be declared before the acceptor, which is built on its context.
    daq::server::Runtime runtime_{2};
    tcp::acceptor acceptor_{runtime_.context()};
    asio::io_context client_io_;
    daq::util::TaskHandle service_;
};

TEST_F(HttpService, KeepAliveServesSeveralRequestsOnOneConnection) {
    // One socket for all three requests: the second and third would throw if the server closed it
    // after an answer.
    auto socket = connect();
    for (int i = 0; i < 3; ++i) {
        auto response = exchange(socket, http::verb::get, "/count?count=" + std::to_string(i));
        EXPECT_EQ(response.result(), http::status::ok);
        EXPECT_EQ(response.body(), std::to_string(i));
        EXPECT_TRUE(response.keep_alive());
    }
}

TEST_F(HttpService, UnknownPathsAnd405) {
    auto socket = connect();
    auto missing = exchange(socket, http::verb::get, "/nothing/here");
    EXPECT_EQ(missing.result(), http::status::not_found);
    EXPECT_EQ(missing.body(), "");
    auto wrong_method = exchange(socket, http::verb::delete_, "/count");
    EXPECT_EQ(wrong_method.result(), http::status::method_not_allowed);
    // A known path with the wrong method names the methods it does accept.
    EXPECT_EQ(wrong_method[http::field::allow], "GET");
    EXPECT_EQ(exchange(socket, http::verb::get, "/files/a/b?count=7").body(), "7");
    // The wildcard needs at least one character, so the bare prefix matches no route.
    EXPECT_EQ(exchange(socket, http::verb::get, "/files/").result(), http::status::not_found);
}

// Every case goes over the same connection, so a rejected request must also leave it usable for
// the next one. The wrong content type gives 415, text that is not JSON 400, and valid JSON of the
// wrong shape 422.
TEST_F(HttpService, UndecodableInputIsRejectedWithFrameworkTexts) {
    struct Case {
        http::verb method;
        std::string target, body, content_type;
        http::status status;
        std::string text_prefix;
    };
    const std::vector<Case> cases{
        {http::verb::get, "/count?count=x", "", "", http::status::bad_request,
         "Failed to deserialize query string: invalid digit found in string"},
        {http::verb::get, "/count", "", "", http::status::bad_request,
         "Failed to deserialize query string: missing field `count`"},
        {http::verb::get, "/count?count=1&count=2", "", "", http::status::bad_request,
         "Failed to deserialize query string: duplicate field `count`"},
        {http::verb::post, "/name", R"({"name":"a"})", "text/plain",
         http::status::unsupported_media_type,
         "Expected request with `Content-Type: application/json`"},
        {http::verb::post, "/name", "{not json", "application/json", http::status::bad_request,
         "Failed to parse the request body as JSON"},
        {http::verb::post, "/name", R"({"name":1})", "application/json",
         http::status::unprocessable_entity,
         "Failed to deserialize the JSON body into the target type"},
    };
    auto socket = connect();
    for (const auto& c : cases) {
        auto response = exchange(socket, c.method, c.target, c.body, c.content_type);
        EXPECT_EQ(response.result(), c.status) << c.target << " " << c.body;
        // Only the start is compared, because details may follow it.
        EXPECT_TRUE(response.body().starts_with(c.text_prefix)) << response.body();
        EXPECT_TRUE(response[http::field::content_type].starts_with("text/plain"));
    }
    // A charset parameter after the media type must not get the request refused.
    auto ok = exchange(socket, http::verb::post, "/name", R"({"name":"run1"})",
                       "application/json; charset=utf-8");
    EXPECT_EQ(ok.body(), "run1");
    // Form decoding of query values.
    EXPECT_EQ(QueryParams::parse("a=x+y%21&b").required("a").value(), "x y!");
}

// The exception becomes a 500 and costs the client its connection, which is why the follow-up
// request uses a new one.
TEST_F(HttpService, BrokenInvariantAbandonsOnlyThatRequest) {
    auto socket = connect();
    auto response = exchange(socket, http::verb::get, "/broken");
    EXPECT_EQ(response.result(), http::status::internal_server_error);
    EXPECT_FALSE(response.keep_alive());
    // The server carries on for everybody else.
    auto other = connect();
    EXPECT_EQ(exchange(other, http::verb::get, "/count?count=5").body(), "5");
}

TEST_F(HttpService, AbortingTheServiceClosesItsConnections) {
    auto socket = connect();
    EXPECT_EQ(exchange(socket, http::verb::get, "/count?count=1").result(), http::status::ok);
    // The teardown aborts again, on a task that has already ended.
    service_.abort();
    ASSERT_TRUE(service_.wait_for(std::chrono::seconds(5)));
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    boost::system::error_code ec;
    // The overload with an error code is used because a failed read is the expected outcome here.
    http::read(socket, buffer, response, ec);  // the server side closed the idle connection
    EXPECT_TRUE(ec);
}

}  // namespace
