// Tokens with roles: the token file and its hashes, the slowing of guesses, and a live service
// with a token file whose every route answers no token, a wrong one, and read, operate and admin
// tokens as its role says, over HTTP/1.1 and HTTP/2 alike.
#include "daq/web_api/access.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "daq/auth/failure_throttle.hpp"
#include "daq/auth/secret_hash.hpp"
#include "daq/auth/token_file.hpp"
#include "daq/server/runtime.hpp"
#include "daq/util/task.hpp"
#include "daq/web_api/route.hpp"
#include "daq/web_api/serve.hpp"
#include "support/http2_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using daq::auth::FailureThrottle;
using daq::auth::Role;

// The salt is fixed so that a hash comes out the same on every run. Its first bytes, 1 and 2, are
// the "0102" the SecretHash test looks for after the iteration count.
const std::vector<std::uint8_t> kSalt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Makes one NAME ROLE HASH line, newline included, hashing at the lowest iteration count to keep
// each call cheap. Name and role go in unchecked, so tests can also build faulty lines such as the
// role "root" or the name "sp/ace".
std::string token_line(std::string_view name, std::string_view role, std::string_view secret) {
    return std::string(name) + " " + std::string(role) + " " +
           daq::auth::hash_secret(secret, daq::auth::kMinIterations, kSalt) + "\n";
}

TEST(SecretHash, MatchesItsSecretOnlyAndRefusesHashesOutOfBounds) {
    auto text = daq::auth::hash_secret("s3cret", daq::auth::kMinIterations, kSalt);
    EXPECT_TRUE(text.starts_with("pbkdf2-sha256$10000$0102"));
    auto hash = daq::auth::parse_secret_hash(text);
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_TRUE(daq::auth::matches("s3cret", *hash));
    EXPECT_FALSE(daq::auth::matches("s3creT", *hash));
    EXPECT_FALSE(daq::auth::matches("", *hash));

    // 64 hex digits make 32 bytes, the length of a SHA-256 output. The texts below follow
    // scheme$iterations$salt$key and each bends one part of it; the last appends a fifth part.
    const std::string key(64, 'a');
    for (const auto& bad : std::vector<std::string>{
             "sha1$10000$0102030405060708$" + key,                // another scheme
             "pbkdf2-sha256$999$0102030405060708$" + key,         // too cheap
             "pbkdf2-sha256$9000000000$0102030405060708$" + key,  // too costly
             "pbkdf2-sha256$10000$0102$" + key,                   // short salt
             "pbkdf2-sha256$10000$0102030405060708$abcd",         // short key
             "pbkdf2-sha256$10000$01020304050607zz$" + key,       // not hex
             "pbkdf2-sha256$10000$0102030405060708$" + key + "$x",
         })
        EXPECT_FALSE(daq::auth::parse_secret_hash(bad)) << bad;
}

TEST(TokenFile, ReadsTokensAndNamesTheFaultyLine) {
    auto tokens =
        daq::auth::parse_token_file("# the lab's tokens\n\n" + token_line("shifter", "read", "a") +
                                    token_line("coordinator", "admin", "b"));
    ASSERT_TRUE(tokens) << tokens.error();
    // Asserted rather than expected, because the two lines below index the vector and would read
    // past its end if a token were missing.
    ASSERT_EQ(tokens->size(), 2u);
    EXPECT_EQ((*tokens)[0].name, "shifter");
    EXPECT_EQ((*tokens)[1].role, Role::admin);

    // `error` is only the beginning of the expected message: the loop compares with starts_with,
    // so the wording after it may change without breaking a case.
    struct Case {
        std::string text;
        std::string error;
    };
    // A valid first line puts the fault on the second, which shows that lines are counted from 1
    // and that the faulty one is named. In the duplicate case role and secret differ, so the name
    // alone makes the clash.
    const std::string good = token_line("a", "read", "x");
    const Case cases[] = {
        {"", "holds no token (add one with: veskdaq-token add"},
        {"# only a comment\n", "holds no token"},
        {good + "b read\n", "line 2: expected NAME ROLE HASH"},
        {good + token_line("b", "root", "y"), "line 2: the role must be read, operate or admin"},
        {good + token_line("a", "admin", "y"), "line 2: the name a is used twice"},
        {token_line("sp/ace", "read", "y"), "line 1: the name must be"},
        {"a read pbkdf2-sha256$1$00$00\n", "line 1: the hash's iterations"},
    };
    for (const auto& c : cases) {
        auto parsed = daq::auth::parse_token_file(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
    }
}

TEST(TokenFile, AMissingFileIsNamed) {
    // The error must carry the path it was given. What follows the colon is left unchecked.
    auto tokens = daq::auth::read_token_file("/nonexistent/tokens");
    ASSERT_FALSE(tokens);
    EXPECT_TRUE(tokens.error().starts_with("token file /nonexistent/tokens: ")) << tokens.error();
}

TEST(FailureThrottle, SlowsAnAddressAfterItsFreeFailuresAndQueuesParallelGuesses) {
    FailureThrottle throttle;
    // The throttle is handed the time with each call, so the test moves it by hand and never
    // sleeps. One hour past the clock's zero keeps t0 apart from a default time point.
    const auto t0 = FailureThrottle::Clock::time_point{} + 1h;
    // Each round is one guess as a caller makes it: ask admit for the wait, then report the wrong
    // secret with failed. The free failures must all be admitted without a wait.
    for (std::uint32_t i = 0; i < FailureThrottle::kFreeFailures; ++i) {
        EXPECT_EQ(throttle.admit("10.0.0.1", t0), FailureThrottle::Clock::duration::zero());
        throttle.failed("10.0.0.1", t0);
    }
    // Sent at once, guesses wait one delay apart; the rest of the world is not slowed.
    EXPECT_EQ(throttle.admit("10.0.0.1", t0), FailureThrottle::kFirstDelay);
    // No failure was reported between these two calls, so admit itself books a turn: the first
    // caller waits one delay, the second two.
    EXPECT_EQ(throttle.admit("10.0.0.1", t0), 2 * FailureThrottle::kFirstDelay);
    EXPECT_EQ(throttle.admit("10.0.0.2", t0), FailureThrottle::Clock::duration::zero());
    // Each further failure doubles the delay, up to its ceiling.
    auto t = t0 + 1min;
    // Ten doublings would make the delay 1024 times the first one, so the wait expected below is
    // the ceiling and not the product.
    for (int i = 0; i < 10; ++i)
        throttle.failed("10.0.0.1", t);
    // A minute later the turns booked at t0 lie in the past, so the next wait is one bare delay
    // with no queue in front of it.
    auto later = t + 1min;
    EXPECT_EQ(throttle.admit("10.0.0.1", later), FailureThrottle::kMaxDelay);
    // A queue beyond its bound is refused unchecked.
    std::optional<FailureThrottle::Clock::duration> wait;
    // The work is done in the condition: each admit books a further turn until one returns an
    // empty optional, which ends the loop. The optional is tested for presence, so a zero wait
    // would not end it. The limit of 20 stops the loop if no refusal ever comes, and the check
    // below then fails.
    for (int i = 0; i < 20 && (wait = throttle.admit("10.0.0.1", later)); ++i) {
    }
    EXPECT_FALSE(wait);
    // Quiet long enough, the address starts afresh.
    EXPECT_EQ(throttle.admit("10.0.0.1", later + FailureThrottle::kForgetAfter),
              FailureThrottle::Clock::duration::zero());
}

TEST(FailureThrottle, HoldsABoundedTableOfAddresses) {
    FailureThrottle throttle;
    const auto t0 = FailureThrottle::Clock::time_point{} + 1h;
    // 100 more addresses than the table may hold fail once each, one millisecond apart. Only the
    // final size is checked, not which addresses were kept.
    for (std::size_t i = 0; i < FailureThrottle::kMaxAddresses + 100; ++i)
        throttle.failed("fd00::" + std::to_string(i), t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(throttle.size(), FailureThrottle::kMaxAddresses);
}

TEST(FailureThrottle, CountsHostsWhateverThePort) {
    // A client gets a new source port with each connection, so counting by the full endpoint would
    // give every connection its own free failures. The IPv6 cases hold colons within the host: the
    // brackets go, the scope after % stays.
    EXPECT_EQ(daq::auth::host_of("127.0.0.1:50312"), "127.0.0.1");
    EXPECT_EQ(daq::auth::host_of("[::1]:50312"), "::1");
    EXPECT_EQ(daq::auth::host_of("[fe80::1%eth0]:1"), "fe80::1%eth0");
}

TEST(Access, ReadsTheBearerSecretOnly) {
    daq::web_api::Request request{http::verb::get, "/", 11};
    EXPECT_EQ(daq::web_api::bearer_secret(request), "");
    // The scheme is matched in either case and the spaces around the secret are dropped. Another
    // scheme, no secret, or no space after the scheme all read as an empty secret, just like a
    // missing header.
    for (auto [header, secret] : std::vector<std::pair<std::string, std::string>>{
             {"Bearer abc", "abc"},
             {"bearer   abc  ", "abc"},
             {"Basic abc", ""},
             {"Bearer", ""},
             {"Bearerabc", ""},
         }) {
        // set replaces the field's earlier value, so the one request can be reused and carries a
        // single Authorization header in each round.
        request.set(http::field::authorization, header);
        EXPECT_EQ(daq::web_api::bearer_secret(request), secret) << header;
    }
}

// A live service of every route with a token of each role.
class ProtectedService {
  public:
    // In the order read, operate, admin. The constructor and clients() both pick secrets by index,
    // so a reordering must be made in all three places.
    static constexpr const char* kSecrets[] = {"read-secret", "operate-secret", "admin-secret"};

    explicit ProtectedService(const std::filesystem::path& root) {
        auto tokens = daq::auth::parse_token_file(token_line("viewer", "read", kSecrets[0]) +
                                                  token_line("shifter", "operate", kSecrets[1]) +
                                                  token_line("coordinator", "admin", kSecrets[2]));
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        auto listener = daq::web_api::bind_listener(runtime_.context(),
                                                    {asio::ip::make_address("127.0.0.1"), 0});
        // The chosen port is known only after binding, and must be read here because the listener
        // is moved into the service task below.
        address_ = listener->local_endpoint();
        auto state = daq::web_api::make_server_state(root);
        state.access = std::make_shared<daq::web_api::Access>(std::move(*tokens), "");
        service_ = daq::util::spawn_task(
            runtime_.executor(), daq::web_api::serve_forever(std::move(*listener), state, {}),
            "service");
    }
    ~ProtectedService() {
        // The task is stopped and waited for before the members go, since it runs on runtime_. A
        // service that does not end within five seconds fails the test.
        service_.abort();
        EXPECT_TRUE(service_.wait_for(5s));
    }
    std::uint16_t port() const { return address_.port(); }

    http::response<http::string_body> http1(http::verb method, const std::string& target,
                                            const std::string& secret) {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(address_);
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, "127.0.0.1");
        if (!secret.empty())
            request.set(http::field::authorization, "Bearer " + secret);
        request.prepare_payload();
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return response;
    }

  private:
    // Two threads: the guesses test sends just as many waiting guesses, so change both together.
    // Declared before service_, the runtime is destroyed after the task's handle.
    daq::server::Runtime runtime_{2};
    tcp::endpoint address_;
    daq::util::TaskHandle service_;
};

// A concrete path of a route ("/api/*rest" becomes a file below /api/).
std::string path_of(const daq::web_api::Route& route) {
    auto wildcard = route.path.find("*rest");
    return wildcard == std::string::npos ? route.path
                                         : route.path.substr(0, wildcard) + "index.css";
}

// What a request with a token of `held` (nothing: no token) must get on a route needing
// `needed`: 401, 403, or 0 for "let through" (any other status).
int expected_refusal(std::optional<Role> held, Role needed) {
    // Open routes come first because they let through even a request without a token. The missing
    // token is handled next, since `held` may be dereferenced only when it has a value.
    if (needed == Role::open)
        return 0;
    if (!held)
        return 401;
    return daq::auth::allows(*held, needed) ? 0 : 403;
}

// Every route of the service, with the shutdown last: after it, requests that need a worker
// wait for one in vain.
std::vector<daq::web_api::Route> routes_shutdown_last() {
    auto routes = daq::web_api::service_routes();
    // The predicate is true for every route but the shutdown, so those move to the front in their
    // old order.
    std::stable_partition(routes.begin(), routes.end(),
                          [](const auto& r) { return r.path != "/server/shutdown"; });
    return routes;
}

void expect_refusal(int status, const std::string& body, int refusal, const std::string& what) {
    // The requests carry no body or parameters, so a let-through request may well end in another
    // error. Anything but 401 and 403 shows that the role check was passed.
    if (refusal == 0) {
        EXPECT_NE(status, 401) << what;
        EXPECT_NE(status, 403) << what;
        return;
    }
    EXPECT_EQ(status, refusal) << what;
    // A refusal must have a JSON object as its body, with error_id 14 for 401 and 15 for 403. A
    // body that does not parse throws and so fails the test.
    auto error = boost::json::parse(body).as_object();
    EXPECT_EQ(error.at("error_id").as_int64(), refusal == 401 ? 14 : 15) << what;
}

// `secret` is what is sent and `role` what the answer is judged by, so the pair must agree with
// the token lines of ProtectedService.
struct Client {
    std::optional<Role> role;
    std::string secret;
};

// The admin comes last: with the shutdown route last as well, the strongest token sends the final
// request of the whole matrix.
std::vector<Client> clients() {
    return {{std::nullopt, ""},
            {Role::read, ProtectedService::kSecrets[0]},
            {Role::operate, ProtectedService::kSecrets[1]},
            {Role::admin, ProtectedService::kSecrets[2]}};
}

TEST(Access, EveryRouteAnswersEachRoleAsItsTableSaysOverHttp1) {
    testing_support::TempDir root;
    ProtectedService service(root.path());
    for (const auto& route : routes_shutdown_last()) {
        for (const auto& client : clients()) {
            const auto what =
                fmt::format("{} {} as {}", std::string(http::to_string(route.method)), route.path,
                            client.secret.empty() ? "nobody" : client.secret);
            auto response = service.http1(route.method, path_of(route), client.secret);
            // The expected answer is worked out from the route's own entry, so a route added to
            // the table is covered here without a new case.
            const int refusal = expected_refusal(client.role, route.role);
            expect_refusal(response.result_int(), response.body(), refusal, what);
            if (refusal == 401) {
                EXPECT_EQ(response[http::field::www_authenticate], "Bearer realm=\"veskdaq\"");
            }
        }
    }
}

TEST(Access, EveryRouteAnswersEachRoleAsItsTableSaysOverHttp2) {
    testing_support::TempDir root;
    ProtectedService service(root.path());
    // One connection carries all the requests of this test, unlike http1, which connects anew each
    // time.
    testing_support::Http2Client h2(service.port());
    ASSERT_TRUE(h2.connected());
    for (const auto& route : routes_shutdown_last()) {
        for (const auto& client : clients()) {
            const auto what =
                fmt::format("{} {} as {}", std::string(http::to_string(route.method)), route.path,
                            client.secret.empty() ? "nobody" : client.secret);
            testing_support::Http2Client::Fields fields;
            if (!client.secret.empty())
                fields.emplace_back("authorization", "Bearer " + client.secret);
            auto id = h2.request(std::string(http::to_string(route.method)), path_of(route),
                                 std::nullopt, fields);
            // Each answer is awaited before the next request goes out, which keeps the shutdown
            // last here too and makes the answer ready to read below.
            ASSERT_TRUE(h2.pump_until([&] { return h2.answered(id); })) << what;
            const auto& answer = h2.answer(id);
            expect_refusal(answer.status, answer.body, expected_refusal(client.role, route.role),
                           what);
        }
    }
}

TEST(Access, UnknownSecretsAreRefusedAndLoggedWithoutTheSecret) {
    auto capture = testing_support::LogCapture::install();
    testing_support::TempDir root;
    {
        // The inner scope ends the service before the capture is removed, so what it logs while
        // stopping is searched as well.
        ProtectedService service(root.path());
        auto response = service.http1(http::verb::get, "/acq/list", "not-a-known-secret");
        EXPECT_EQ(response.result_int(), 401);
        EXPECT_EQ(response[http::field::www_authenticate], "Bearer realm=\"veskdaq\"");
        EXPECT_EQ(service.http1(http::verb::get, "/acq/list", "read-secret").result_int(), 200);
        EXPECT_EQ(service.http1(http::verb::put, "/board/raw", "read-secret").result_int(), 403);
    }
    capture->uninstall();
    bool refusal_logged = false;
    for (const auto& event : capture->events()) {
        // The valid secret is searched for too: neither a refused nor an accepted token may show
        // up in a log message.
        for (std::string_view secret : {"not-a-known-secret", "read-secret"})
            EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
        refusal_logged |= event.message.find("unknown token") != std::string::npos;
    }
    EXPECT_TRUE(refusal_logged);
}

TEST(Access, GuessesWaitOnATimerWhileOtherRequestsGoOn) {
    testing_support::TempDir root;
    ProtectedService service(root.path());
    // A secret found once is remembered: the address's queue of guesses does not hold it up.
    EXPECT_EQ(service.http1(http::verb::get, "/acq/list", "read-secret").result_int(), 200);
    // 5 free failures, then 3 slowed ones (0.25 s, 0.5 s, 1 s): the next guess waits 2 s.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(
            service.http1(http::verb::get, "/acq/list", fmt::format("guess-{}", i)).result_int(),
            401);
    testing_support::Http2Client h2(service.port());
    ASSERT_TRUE(h2.connected());
    // Returns the stream's id without waiting for the answer, so several requests can be under way
    // on the one connection.
    auto ask = [&](const std::string& secret) {
        return h2.request("GET", "/acq/list", std::nullopt,
                          {{"authorization", "Bearer " + secret}});
    };
    // Taken before the guesses are sent, so the time measured at the end cannot come out shorter
    // than their wait.
    const auto sent = std::chrono::steady_clock::now();
    // As many waiting guesses as the service has threads: a wait that held a thread would
    // leave none for the known token.
    const std::int32_t guesses[] = {ask("guess-8"), ask("guess-9")};
    const auto known = ask("read-secret");
    ASSERT_TRUE(h2.pump_until([&] { return h2.answered(known); }, 20s));
    EXPECT_EQ(h2.answer(known).status, 200);
    // The guesses were sent first and are still open, so the known token overtook them instead of
    // taking its turn in the queue.
    for (auto guess : guesses)
        EXPECT_FALSE(h2.answered(guess));
    ASSERT_TRUE(
        h2.pump_until([&] { return h2.answered(guesses[0]) && h2.answered(guesses[1]); }, 30s));
    for (auto guess : guesses)
        EXPECT_EQ(h2.answer(guess).status, 401);
    // Queued one delay apart: 2 s, then 4 s.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 4s);
}

TEST(Access, TheServersOwnSecretIsAnAdminToken) {
    // The file holds only a read token, so the admin right asserted below can come from nothing
    // but the server's own secret.
    auto tokens = daq::auth::parse_token_file(token_line("viewer", "read", "r"));
    daq::web_api::Access access(std::move(*tokens), "own-secret");
    daq::server::Runtime runtime{1};
    daq::web_api::Request request{http::verb::put, "/server/shutdown", 11};
    request.set(http::field::authorization, "Bearer own-secret");
    auto future =
        asio::co_spawn(runtime.executor(), access.authorize(request, Role::admin, "127.0.0.1:1"),
                       asio::use_future);
    // Blocks the test's thread while the coroutine runs on the runtime's, so `access` and
    // `request` are still alive when it finishes.
    auto identity = future.get();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->name, daq::web_api::kServerTokenName);
}

}  // namespace
