// HTTP/2 with prior knowledge on the service's port: a connection that opens with the HTTP/2
// connection preface is served by the same router as HTTP/1.1, within the same limits (body and
// header size, request, stall and idle time), with up to 100 streams open at once. Up to 4
// requests of one connection are handled at once, so a slow one holds back no other; the
// handler of a stream the client resets runs to its end and its answer is dropped. What one
// connection makes the service hold is bounded: decoded header fields per stream (431, and the
// connection ends on a flood), answers not yet taken by the client and request bodies not yet
// handled (service_limits.hpp). An answer that makes no progress for the stall limit resets its
// stream and, when none of the connection's answers moves, ends the connection; a connection
// without open streams closes after the idle time, whatever PINGs it sends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <string_view>

#include "daq/web_api/session.hpp"
#include "daq/web_api/transport.hpp"
#include "daq/web_api/watchdog.hpp"

namespace daq::web_api {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves the connection registered as `id`; `received` holds what was already read (the
// preface at least). Returns when the client ends the connection, it idles past the limit, a
// protocol error ends it, or the service drains.
// Defined for PlainStream and TlsStream (transport.hpp).
template <class Stream>
boost::asio::awaitable<void> run_http2_session(Stream& socket, Watchdog& watchdog,
                                               boost::beast::flat_buffer& received,
                                               const SessionContext& context, std::uint64_t id);

}  // namespace daq::web_api
