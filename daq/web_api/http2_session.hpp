// HTTP/2 with prior knowledge on the service's port: a connection that opens with the HTTP/2
// connection preface is served by the same router as HTTP/1.1, within the same limits (body
// size, request and idle time), with up to 100 streams open at once. Requests of one
// connection are answered one after another, in the order they complete.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <string_view>

#include "daq/web_api/session.hpp"
#include "daq/web_api/watchdog.hpp"

namespace daq::web_api {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves the connection registered as `id`; `received` holds what was already read (the
// preface at least). Returns when the client ends the connection, it idles past the limit, a
// protocol error ends it, or the service drains.
boost::asio::awaitable<void> run_http2_session(boost::asio::ip::tcp::socket& socket,
                                               Watchdog& watchdog,
                                               boost::beast::flat_buffer& received,
                                               const SessionContext& context, std::uint64_t id);

}  // namespace daq::web_api
