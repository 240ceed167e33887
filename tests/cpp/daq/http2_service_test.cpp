// HTTP/2 with prior knowledge against a live service: the API's routes answer as over
// HTTP/1.1, and one connection cannot make the service hold unbounded header fields, answers
// or bodies, nor block its own other streams.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <filesystem>
#include <string>

#include "daq/server/runtime.hpp"
#include "daq/util/task.hpp"
#include "daq/web_api/extract.hpp"
#include "daq/web_api/route.hpp"
#include "daq/web_api/serve.hpp"
#include "support/http2_client.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace daq::web_api;
using namespace std::chrono_literals;
using testing_support::Http2Client;

const std::string kMetadata =
    R"({"metadata": "params: {model: kelvicv3, channels: 8, windows: 4, samples: 32}\nregisters: {}"})";

// An answer of `size` bytes.
asio::awaitable<Response> sized(RequestContext context) {
    auto size = QueryParams::parse(context.query).required_number<std::size_t>("size");
    co_return text_response(http::status::ok, std::string(size ? *size : 0, 'a'));
}

// Answers after `ms` milliseconds.
asio::awaitable<Response> slow(RequestContext context) {
    auto ms = QueryParams::parse(context.query).required_number<int>("ms");
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(*ms));
    co_await timer.async_wait(asio::use_awaitable);
    co_return text_response(http::status::ok, "slow");
}

// The size of the request body.
asio::awaitable<Response> measured(RequestContext context) {
    co_return text_response(http::status::ok, std::to_string(context.request.body().size()));
}

// A service on loopback: the API's own routes over a directory of its own, or test routes with
// small limits.
class Service {
  public:
    explicit Service(std::filesystem::path root, ServiceLimits limits = {},
                     std::optional<std::vector<Route>> routes = std::nullopt) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        auto state = make_server_state(root);
        workers_ = daq::util::spawn_task(runtime_.executor(), state.workers->run(), "workers");
        auto router = std::make_shared<const Router>(routes ? std::move(*routes) : api_routes());
        service_ = daq::util::spawn_task(runtime_.executor(),
                                         serve_router(acceptor_, router, state, limits), "service");
    }
    ~Service() {
        service_.abort();
        workers_.abort();
        EXPECT_TRUE(service_.wait_for(5s));
        EXPECT_TRUE(workers_.wait_for(5s));
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // One HTTP/1.1 request on a connection of its own: status and body.
    std::pair<int, std::string> http1(http::verb method, const std::string& target) {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(acceptor_.local_endpoint());
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, "127.0.0.1");
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return {response.result_int(), response.body()};
    }

  private:
    daq::server::Runtime runtime_{2};
    tcp::acceptor acceptor_{runtime_.context()};
    daq::util::TaskHandle workers_;
    daq::util::TaskHandle service_;
};

std::vector<Route> test_routes() {
    return {{http::verb::get, "/sized", sized, {}},
            {http::verb::get, "/slow", slow, {}},
            {http::verb::put, "/measured", measured, {}}};
}

ServiceLimits small_limits() {
    ServiceLimits limits;
    limits.max_body_size = 4 << 20;
    limits.request_timeout = 1s;
    limits.idle_timeout = 3s;
    limits.http2_held_answer_bytes = 1 << 20;
    limits.http2_held_body_bytes = 1 << 20;
    return limits;
}

TEST(Http2Service, MainRoutesAnswerAsOverHttp1) {
    testing_support::TempDir root;
    Service service(root.path());
    Http2Client client(service.port());
    ASSERT_TRUE(client.connected());
    const std::string data(3 << 20, 'd');  // beyond every flow-control window
    struct Case {
        std::string method, path;
        std::optional<std::string> body;
        Http2Client::Fields fields;
        int status;
    };
    const std::vector<Case> cases{
        {"POST", "/acq?name=run1", kMetadata, {{"content-type", "application/json"}}, 200},
        {"GET", "/acq/list", std::nullopt, {}, 200},
        {"GET", "/acq/show?name=run1&len=true", std::nullopt, {}, 200},
        {"GET", "/acq/show?name=missing", std::nullopt, {}, 400},
        {"PUT", "/acq/misc-data?acquisition=run1&type=pedestals_calibration", data, {}, 200},
        {"GET",
         "/acq/misc-data?acquisition=run1&type=pedestals_calibration",
         std::nullopt,
         {},
         200},
        {"GET", "/acq/output", std::nullopt, {}, 200},
        {"DELETE", "/acq/list", std::nullopt, {}, 405},
        {"GET", "/the/route/does/not/matter", std::nullopt, {}, 404},
    };
    for (const auto& c : cases) {
        auto id = client.request(c.method, c.path, c.body, c.fields);
        ASSERT_TRUE(client.pump_until([&] { return client.answered(id); })) << c.path;
        const auto& answer = client.answer(id);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
        if (c.method == "GET" || c.method == "DELETE") {
            auto [status, body] = service.http1(http::string_to_verb(c.method), c.path);
            EXPECT_EQ(std::pair(answer.status, answer.body), std::pair(status, body)) << c.path;
        }
    }
    auto id = client.request("GET", "/acq/misc-data?acquisition=run1&type=pedestals_calibration");
    ASSERT_TRUE(client.pump_until([&] { return client.answered(id); }));
    EXPECT_EQ(client.answer(id).body, data);
}

// One 4000-byte field put in the decoder's table and referenced again: few bytes on the wire,
// many decoded.
Http2Client::Fields repeated_field(int copies) {
    return Http2Client::Fields(copies, {"x-big", std::string(4000, 'b')});
}

TEST(Http2Service, LargeDecodedHeaderIsRefusedAndAFloodEndsTheConnection) {
    testing_support::TempDir root;
    Service service(root.path(), small_limits(), test_routes());
    Http2Client client(service.port());
    auto refused = client.request("GET", "/sized?size=1", std::nullopt, repeated_field(3));
    ASSERT_TRUE(client.pump_until([&] { return client.answered(refused); }));
    EXPECT_EQ(client.answer(refused).status, 431);
    auto next = client.request("GET", "/sized?size=5");  // the connection goes on
    ASSERT_TRUE(client.pump_until([&] { return client.answered(next); }));
    EXPECT_EQ(client.answer(next).body, "aaaaa");

    client.request("GET", "/sized?size=1", std::nullopt, repeated_field(40));
    client.pump_until([&] { return client.goaway().has_value(); });
    EXPECT_EQ(client.goaway(), NGHTTP2_ENHANCE_YOUR_CALM);
}

TEST(Http2Service, BodiesAreBoundedPerStreamAndPerConnection) {
    testing_support::TempDir root;
    const auto limits = small_limits();
    Service service(root.path(), limits, test_routes());
    Http2Client client(service.port());
    // Over the body limit: 413 at once, while the client is still sending.
    auto over = client.request("PUT", "/measured", std::string(5 << 20, 'x'));
    ASSERT_TRUE(client.pump_until([&] { return client.answered(over); }));
    EXPECT_EQ(client.answer(over).status, 413);

    // Unfinished bodies on many streams: past the connection's bound only one stream goes on.
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 8; ++i)
        ids.push_back(client.request("PUT", "/measured", std::string(3 << 20, 'y'), {}, true));
    client.pump_until([] { return false; }, 500ms);  // shorter than the request timeout
    std::vector<std::size_t> sent;
    std::size_t total = 0;
    for (auto id : ids) {
        sent.push_back(client.body_sent(id));
        total += sent.back();
    }
    const std::size_t largest = *std::max_element(sent.begin(), sent.end());
    EXPECT_EQ(largest, std::size_t{3} << 20);  // one stream is never held back
    EXPECT_LE(total - largest, limits.http2_held_body_bytes + ids.size() * 65535);
    // Ending them: each is handled in turn, whole.
    for (auto id : ids)
        client.send_more(id, "", true);
    ASSERT_TRUE(client.pump_until([&] {
        return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.answered(id); });
    }));
    for (auto id : ids)
        EXPECT_EQ(client.answer(id).body, std::to_string(3 << 20));
}

TEST(Http2Service, AStalledBodyGets408) {
    testing_support::TempDir root;
    Service service(root.path(), small_limits(), test_routes());
    Http2Client client(service.port());
    auto id = client.request("PUT", "/measured", std::string(10, 'x'), {}, true);
    ASSERT_TRUE(client.pump_until([&] { return client.answered(id); }, 5s));
    EXPECT_EQ(client.answer(id).status, 408);
}

TEST(Http2Service, ASlowStreamDoesNotHoldBackTheOthers) {
    testing_support::TempDir root;
    Service service(root.path(), small_limits(), test_routes());
    Http2Client client(service.port());
    auto slow = client.request("GET", "/slow?ms=800");
    std::vector<std::int32_t> fast;
    for (int i = 0; i < 5; ++i)
        fast.push_back(client.request("GET", "/sized?size=3"));
    ASSERT_TRUE(client.pump_until([&] {
        return std::all_of(fast.begin(), fast.end(), [&](auto id) { return client.answered(id); });
    }));
    EXPECT_FALSE(client.answered(slow));
    ASSERT_TRUE(client.pump_until([&] { return client.answered(slow); }));
    EXPECT_EQ(client.answer(slow).body, "slow");
}

TEST(Http2Service, AnswersBehindAClosedWindowAreBoundedAndTimeOut) {
    testing_support::TempDir root;
    const auto limits = small_limits();
    Service service(root.path(), limits, test_routes());
    Http2Client client(service.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 50; ++i)
        ids.push_back(client.request("GET", "/sized?size=600000"));
    // Answers begin (headers need no window) only while the held bytes allow.
    client.pump_until([] { return false; }, 500ms);
    const auto begun = std::count_if(ids.begin(), ids.end(),
                                     [&](auto id) { return client.answer(id).status == 200; });
    EXPECT_GE(begun, 1);
    EXPECT_LE(begun, 6);  // 4 handled at once, and more only while under the bound
    // Opening one stream's window lets its answer through whole.
    client.window_update(ids[0], 600000);
    ASSERT_TRUE(client.pump_until([&] { return client.answered(ids[0]); }));
    EXPECT_EQ(client.answer(ids[0]).body.size(), 600000u);
    // The others stall: the connection ends after the stall limit, PINGs or not.
    ASSERT_TRUE(client.pump_until([&] { return client.ended(); }, 5s));
    EXPECT_EQ(service.http1(http::verb::get, "/sized?size=2").second, "aa");
}

// Handlers of reset streams run to their end and keep their places: a burst of resets ties up
// at most the handler places of its own connection.
TEST(Http2Service, ResetStreamsTieUpOnlyTheirConnectionsHandlers) {
    testing_support::TempDir root;
    Service service(root.path(), small_limits(), test_routes());
    Http2Client client(service.port());
    // Reset in the same frames as they open, and once their handlers run.
    for (int i = 0; i < 200; ++i)
        client.reset(client.request("GET", "/slow?ms=1000"));
    std::vector<std::int32_t> running;
    for (int i = 0; i < 20; ++i)
        running.push_back(client.request("GET", "/slow?ms=1000"));
    client.pump_until([] { return false; }, 100ms);
    for (auto id : running)
        client.reset(id);
    client.pump_until([] { return false; }, 100ms);
    EXPECT_EQ(service.http1(http::verb::get, "/sized?size=2").second, "aa");
    auto id = client.request("GET", "/sized?size=4");
    ASSERT_TRUE(client.pump_until([&] { return client.answered(id); }, 5s));
    EXPECT_EQ(client.answer(id).body, "aaaa");
}

}  // namespace
