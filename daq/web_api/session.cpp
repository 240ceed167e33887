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

#include "daq/util/socket_address.hpp"

#include "daq/web_api/http2_session.hpp"
#include "daq/web_api/http_heap_trim.hpp"
#include "daq/web_api/responses.hpp"
#include "daq/web_api/transport.hpp"
#include "daq/web_api/watchdog.hpp"
#include "logging/log.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Parser = http::request_parser<RequestBody>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "veskdaq_rs::web_api";

// How long the rest of a refused request is read and dropped after the answer, so that the
// client can read the answer before the connection closes.
constexpr auto kLingerTime = std::chrono::seconds(1);
// How long the end of a TLS connection waits for the client's close_notify.
constexpr auto kClosingTime = std::chrono::milliseconds(250);

bool is_abort(const std::exception& error) {
    auto* system = dynamic_cast<const boost::system::system_error*>(&error);
    return system && system->code() == asio::error::operation_aborted;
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
template <class Stream>
asio::awaitable<error_code> write_response(Stream& socket, Watchdog& watchdog, Response& response,
                                           Duration stall_limit) {
    http::serializer<false, http::string_body> serializer(response);
    while (!serializer.is_done()) {
        auto [ec, written] = co_await within(watchdog, stall_limit,
                                             http::async_write_some(socket, serializer, kTuple));
        if (ec)
            co_return ec;
    }
    co_return error_code{};
}

// Answers a request that could not be read, then closes: what the client still sends is read
// and dropped for a moment, so that closing does not reset the connection under the answer.
template <class Stream>
asio::awaitable<void> refuse(Stream& socket, Watchdog& watchdog, Response& answer,
                             const ServiceLimits& limits) {
    answer.keep_alive(false);
    const error_code write_error =
        co_await write_response(socket, watchdog, answer, limits.request_timeout);
    if (write_error)
        co_return;
    co_await end_and_linger(socket, watchdog, kLingerTime);
}

// Waits until the next request on a kept-alive connection begins; false when the client closed
// the connection or left it idle for `idle_timeout`.
template <class Stream>
asio::awaitable<bool> await_next_request(Stream& socket, Watchdog& watchdog,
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
template <class Stream>
asio::awaitable<error_code> read_request(Stream& socket, Watchdog& watchdog,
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

// Reads the first bytes of a connection into `buffer` until they either are the HTTP/2
// connection preface (true) or cannot be (false: HTTP/1.1 parses them from the buffer).
template <class Stream>
asio::awaitable<std::tuple<error_code, bool>> read_opening(Stream& socket, Watchdog& watchdog,
                                                           beast::flat_buffer& buffer,
                                                           Duration limit) {
    for (;;) {
        std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
        const auto compared = std::min(seen.size(), kHttp2Preface.size());
        if (seen.substr(0, compared) != kHttp2Preface.substr(0, compared))
            co_return std::tuple{error_code{}, false};
        if (compared == kHttp2Preface.size())
            co_return std::tuple{error_code{}, true};
        auto [ec, n] =
            co_await within(watchdog, limit, socket.async_read_some(buffer.prepare(4096), kTuple));
        buffer.commit(n);
        if (ec)
            co_return std::tuple{ec, false};
    }
}

struct SessionGuard {
    std::shared_ptr<SessionRegistry> registry;
    std::uint64_t id;
    ~SessionGuard() { registry->remove(id); }
};

// Serves the connection over `socket` once its stream is ready: HTTP/2 when it opens with the
// preface (by prior knowledge, or as chosen by ALPN over TLS), else HTTP/1.1.
template <class Stream>
asio::awaitable<void> serve_stream(Stream& socket, const SessionContext& context,
                                   std::uint64_t id) {
    const ServiceLimits& limits = context.limits;
    Watchdog watchdog(co_await asio::this_coro::executor, tcp_socket(socket),
                      std::min(limits.request_timeout, limits.idle_timeout));
    // GCC 12 miscompiles a co_await in the condition of an if inside a coroutine template: each
    // result is taken into a variable first.
    const bool started = co_await start_stream(socket, watchdog, limits.request_timeout);
    if (!started)
        co_return;
    beast::flat_buffer buffer;
    auto [opening_error, http2] =
        co_await read_opening(socket, watchdog, buffer, limits.request_timeout);
    if (opening_error || http2) {
        if (http2)
            co_await run_http2_session(socket, watchdog, buffer, context, id);
        else if (auto answer = refusal(opening_error, buffer.size() > 0, limits))
            co_await refuse(socket, watchdog, *answer, limits);
        co_await end_sending(socket, watchdog, kClosingTime);
        co_return;
    }
    for (bool first = true;; first = false) {
        if (!context.registry->set_busy(id, false))
            break;
        // A new connection gets the request timeout for its first header; a kept-alive one may
        // idle for longer before its next request begins.
        if (!first) {
            const bool next =
                co_await await_next_request(socket, watchdog, buffer, limits.idle_timeout);
            if (!next)
                break;
        }
        Parser parser;
        const error_code read_error =
            co_await read_request(socket, watchdog, buffer, parser, context, id);
        if (read_error) {
            const bool request_started = buffer.size() > 0 || parser.got_some();
            http_heap_trim().handled(parser.get().body().size());
            if (auto answer = refusal(read_error, request_started, limits)) {
                VLOG_DEBUG(kTarget, "request refused ({}): {}", answer->result_int(),
                           read_error.message());
                co_await refuse(socket, watchdog, *answer, limits);
            }
            break;
        }
        Request request = parser.release();
        bool abandoned = false;
        Response response = co_await respond(context, request, abandoned);
        const bool keep_alive = request.keep_alive() && !abandoned;
        response.version(request.version());
        response.keep_alive(keep_alive);
        const error_code write_error =
            co_await write_response(socket, watchdog, response, limits.request_timeout);
        if (write_error || !keep_alive)
            break;
    }
    co_await end_sending(socket, watchdog, kClosingTime);
}

}  // namespace

asio::awaitable<Response> respond(const SessionContext& context, const Request& request,
                                  bool& abandoned) {
    try {
        auto handling = context.router->handle(request, context.state, context.client);
        Response response = co_await std::move(handling);
        http_heap_trim().handled(request.body().size() + response.body().size());
        co_return response;
    } catch (const std::exception& error) {
        if (is_abort(error))
            throw;
        VLOG_ERROR(kTarget, "request {} {} abandoned: {}", std::string(request.method_string()),
                   std::string(request.target()), error.what());
    }
    abandoned = true;
    co_return empty_response(http::status::internal_server_error);
}

asio::awaitable<void> run_session(tcp::socket socket, std::shared_ptr<const SessionContext> shared,
                                  std::uint64_t id) {
    auto own = std::make_shared<SessionContext>(*shared);
    boost::system::error_code peer_error;
    if (auto peer = socket.remote_endpoint(peer_error); !peer_error)
        own->client = util::format_socket_address(peer);
    std::shared_ptr<const SessionContext> context = std::move(own);
    SessionGuard guard{context->registry, id};
    if (!context->tls) {
        co_await serve_stream(socket, *context, id);
        co_return;
    }
    // The context of the certificate in use now; a reload serves only later connections.
    auto tls = context->tls->current();
    TlsStream stream(std::move(socket), *tls);
    co_await serve_stream(stream, *context, id);
}

}  // namespace daq::web_api
