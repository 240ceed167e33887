#include "daq/web_api/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "daq/web_api/responses.hpp"
#include "logging/log.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Parser = http::request_parser<RequestBody>;
using Duration = std::chrono::steady_clock::duration;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "veskdaq_rs::web_api";

// Bytes the request line and the header fields may take together.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// How long the rest of a refused request is read and dropped after the answer, so that the
// client can read the answer before the connection closes.
constexpr auto kLingerTime = std::chrono::seconds(1);

// The time limits of one connection. Each read or write is armed with a limit; once it has
// passed, the socket's pending operation is cancelled, and again every 100 ms while it lasts (a
// composed read caught between two of its steps starts another read after a cancel). The
// socket stays open, so a late request can still be answered. Arming costs no timer operation:
// one timer per connection wakes at the armed deadline or after the shortest limit, whichever
// comes first, and no limit armed later can end before that wake-up. The timer runs on the
// session's strand.
class Watchdog {
  public:
    Watchdog(const asio::any_io_executor& strand, tcp::socket& socket, Duration longest_sleep)
        : state_(std::make_shared<State>(strand, socket, longest_sleep)) {
        schedule(state_, Clock::now() + longest_sleep);
    }
    ~Watchdog() {
        state_->closed = true;
        state_->timer.cancel();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void arm(Duration limit) {
        state_->deadline = Clock::now() + limit;
        state_->armed = true;
        state_->fired = false;
        if (state_->deadline < state_->wake)  // only a limit shorter than all the others
            schedule(state_, state_->deadline);
    }
    // Ends the armed limit; whether it had passed.
    bool disarm() {
        state_->armed = false;
        return state_->fired;
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct State {
        State(const asio::any_io_executor& strand, tcp::socket& s, Duration sleep)
            : timer(strand), socket(s), longest_sleep(sleep) {}
        asio::steady_timer timer;
        tcp::socket& socket;  // used only until `closed`
        Duration longest_sleep;
        Clock::time_point wake;
        Clock::time_point deadline;
        bool armed = false;
        bool fired = false;
        bool closed = false;
    };

    static void schedule(const std::shared_ptr<State>& state, Clock::time_point wake) {
        state->wake = wake;
        state->timer.expires_at(wake);
        state->timer.async_wait([state](error_code ec) {
            if (ec || state->closed)
                return;
            const auto now = Clock::now();
            auto next = now + state->longest_sleep;
            if (state->armed && now >= state->deadline) {
                state->fired = true;
                error_code ignored;
                state->socket.cancel(ignored);
                next = now + std::chrono::milliseconds(100);
            } else if (state->armed) {
                next = std::min(next, state->deadline);
            }
            schedule(state, next);
        });
    }

    std::shared_ptr<State> state_;
};

// Awaits `operation` (an as_tuple form whose first element is the error), cancelling it when
// `limit` passes first; its error is then beast::error::timeout.
template <typename... Results>
asio::awaitable<std::tuple<error_code, Results...>> within(
    Watchdog& watchdog, Duration limit,
    asio::awaitable<std::tuple<error_code, Results...>> operation) {
    watchdog.arm(limit);
    auto result = co_await std::move(operation);
    if (watchdog.disarm())
        std::get<0>(result) = beast::error::timeout;
    co_return result;
}

bool is_abort(const std::exception& error) {
    auto* system = dynamic_cast<const boost::system::system_error*>(&error);
    return system && system->code() == asio::error::operation_aborted;
}

// Runs the route's handler. A handler that throws (a broken internal invariant, such as a
// worker that never answered) abandons only this request: 500, and the connection closes.
asio::awaitable<Response> respond(const Router& router, const Request& request,
                                  const ServerState& state, bool& abandoned) {
    try {
        co_return co_await router.handle(request, state);
    } catch (const std::exception& error) {
        if (is_abort(error))
            throw;
        VLOG_ERROR(kTarget, "request {} {} abandoned: {}", std::string(request.method_string()),
                   std::string(request.target()), error.what());
    }
    abandoned = true;
    co_return empty_response(http::status::internal_server_error);
}

// The answer to a request that could not be read; none when the client has gone, or let the
// time pass without starting a request, and the connection just closes.
std::optional<Response> refusal(const error_code& ec, bool request_started,
                                const ServiceLimits& limits) {
    const error_code any_http_error = http::error::bad_target;
    const auto& http_errors = any_http_error.category();
    if (ec == http::error::body_limit)
        return text_response(
            http::status::payload_too_large,
            fmt::format("request body larger than the limit of {} bytes", limits.max_body_size));
    if (ec == http::error::header_limit)
        return text_response(
            http::status::request_header_fields_too_large,
            fmt::format("request line and header larger than {} bytes", kHeaderLimit));
    if (ec == body_allocation_failed())
        return text_response(http::status::service_unavailable,
                             "not enough memory for the request body");
    if (ec == beast::error::timeout && request_started)
        return text_response(http::status::request_timeout, "request not received in time");
    if (ec.category() == http_errors && ec != http::error::end_of_stream &&
        ec != http::error::partial_message)
        return text_response(http::status::bad_request, "malformed request: " + ec.message());
    return std::nullopt;
}

// Writes `response`, giving up when the client takes none of it for `stall_limit`.
asio::awaitable<error_code> write_response(tcp::socket& socket, Watchdog& watchdog,
                                           Response& response, Duration stall_limit) {
    http::serializer<false, http::string_body> serializer(response);
    while (!serializer.is_done()) {
        auto [ec, written] = co_await within(watchdog, stall_limit,
                                             http::async_write_some(socket, serializer, kTuple));
        if (ec)
            co_return ec;
    }
    co_return error_code{};
}

// Reads and drops whatever the client sends until it closes its side.
asio::awaitable<std::tuple<error_code>> discard_input(tcp::socket& socket) {
    std::array<char, 16 * 1024> sink;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        if (ec)
            co_return std::tuple<error_code>{ec};
    }
}

// Answers a request that could not be read, then closes: what the client still sends is read
// and dropped for a moment, so that closing does not reset the connection under the answer.
asio::awaitable<void> refuse(tcp::socket& socket, Watchdog& watchdog, Response answer,
                             const ServiceLimits& limits) {
    answer.keep_alive(false);
    if (co_await write_response(socket, watchdog, answer, limits.request_timeout))
        co_return;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await within(watchdog, kLingerTime, discard_input(socket));
}

// Waits until the next request on a kept-alive connection begins; false when the client closed
// the connection or left it idle for `idle_timeout`.
asio::awaitable<bool> await_next_request(tcp::socket& socket, Watchdog& watchdog,
                                         beast::flat_buffer& buffer, Duration idle_timeout) {
    if (buffer.size() > 0)
        co_return true;  // pipelined
    auto [ec, n] = co_await within(watchdog, idle_timeout,
                                   socket.async_read_some(buffer.prepare(4096), kTuple));
    buffer.commit(n);
    co_return !ec;
}

// Reads one request: the header within the request timeout, then the body as it arrives, each
// read within the request timeout. The connection counts as busy once the header is in.
asio::awaitable<error_code> read_request(tcp::socket& socket, Watchdog& watchdog,
                                         beast::flat_buffer& buffer, Parser& parser,
                                         const SessionContext& context, std::uint64_t id) {
    const ServiceLimits& limits = context.limits;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(limits.max_body_size);
    auto [header_error, header_bytes] = co_await within(
        watchdog, limits.request_timeout, http::async_read_header(socket, buffer, parser, kTuple));
    if (header_error)
        co_return header_error;
    context.registry->set_busy(id, true);
    if (parser.get()[http::field::expect] == "100-continue") {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await within(watchdog, limits.request_timeout,
                                       asio::async_write(socket, asio::buffer(kContinue), kTuple));
        if (ec)
            co_return ec;
    }
    while (!parser.is_done()) {
        auto [ec, n] = co_await within(watchdog, limits.request_timeout,
                                       http::async_read_some(socket, buffer, parser, kTuple));
        if (ec)
            co_return ec;
    }
    co_return error_code{};
}

struct SessionGuard {
    std::shared_ptr<SessionRegistry> registry;
    std::uint64_t id;
    ~SessionGuard() { registry->remove(id); }
};

}  // namespace

asio::awaitable<void> run_session(tcp::socket socket, std::shared_ptr<const SessionContext> context,
                                  std::uint64_t id) {
    SessionGuard guard{context->registry, id};
    const ServiceLimits& limits = context->limits;
    Watchdog watchdog(co_await asio::this_coro::executor, socket,
                      std::min(limits.request_timeout, limits.idle_timeout));
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        if (!context->registry->set_busy(id, false))
            break;
        // A new connection gets the request timeout for its first header; a kept-alive one may
        // idle for longer before its next request begins.
        if (!first && !co_await await_next_request(socket, watchdog, buffer, limits.idle_timeout))
            break;
        Parser parser;
        if (auto read_error =
                co_await read_request(socket, watchdog, buffer, parser, *context, id)) {
            const bool started = buffer.size() > 0 || parser.got_some();
            if (auto answer = refusal(read_error, started, limits)) {
                VLOG_DEBUG(kTarget, "request refused ({}): {}", answer->result_int(),
                           read_error.message());
                co_await refuse(socket, watchdog, std::move(*answer), limits);
            }
            break;
        }
        Request request = parser.release();
        bool abandoned = false;
        Response response = co_await respond(*context->router, request, context->state, abandoned);
        const bool keep_alive = request.keep_alive() && !abandoned;
        response.version(request.version());
        response.keep_alive(keep_alive);
        if (co_await write_response(socket, watchdog, response, limits.request_timeout) ||
            !keep_alive)
            break;
    }
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace daq::web_api
