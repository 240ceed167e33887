/*
 * Starts and ends a connection's byte stream, with one overload for bare TCP and one for TLS.
 * Waits on the client go through `within`, so the watchdog cuts them off at the caller's limit and
 * the cut comes back as an error. Under TLS the close_notify precedes the TCP shutdown, after
 * which nothing more can be sent.
 */
#include "daq/web_api/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "logging/log.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "veskdaq_rs::web_api";

void end_tcp_sending(asio::ip::tcp::socket& socket) {
    // The client may already have reset the connection, so a failed shutdown is expected and
    // changes nothing for the callers.
    error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<bool> start_stream(PlainStream&, Watchdog&, Duration) {
    co_return true;
}

asio::awaitable<bool> start_stream(TlsStream& stream, Watchdog& watchdog, Duration limit) {
    auto [ec] = co_await within(watchdog, limit,
                                stream.async_handshake(asio::ssl::stream_base::server, kTuple));
    if (ec)
        VLOG_DEBUG(kTarget, "TLS handshake failed: {}", ec.message());
    co_return !ec;
}

asio::awaitable<void> end_sending(PlainStream& stream, Watchdog&, Duration) {
    end_tcp_sending(stream);
    co_return;
}

asio::awaitable<void> end_sending(TlsStream& stream, Watchdog& watchdog, Duration limit) {
    // The client's close_notify, or whatever else it still sends, ends the wait; application
    // data arriving meanwhile is dropped.
    co_await within(watchdog, limit, stream.async_shutdown(kTuple));
    end_tcp_sending(stream.next_layer());
}

asio::awaitable<void> end_and_linger(PlainStream& stream, Watchdog& watchdog, Duration limit) {
    end_tcp_sending(stream);
    std::array<char, 16 * 1024> sink;
    const auto until = Clock::now() + limit;
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        // A read gets what is left of the limit, so a client that keeps sending cannot stretch the
        // wait: with a limit of 2 s, a read begun after 1.5 s has 0.5 s.
        auto [ec, n] = co_await within(watchdog, until - now,
                                       stream.async_read_some(asio::buffer(sink), kTuple));
        if (ec)
            break;
    }
}

asio::awaitable<void> end_and_linger(TlsStream& stream, Watchdog& watchdog, Duration limit) {
    co_await end_sending(stream, watchdog, limit);
}

}  // namespace daq::web_api
