// The byte streams a connection of the service is served over: the TCP socket itself, or TLS
// over it. The HTTP/1.1 and HTTP/2 sessions are written once for both; what differs (starting
// and ending the stream) is here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "daq/web_api/watchdog.hpp"

namespace daq::web_api {

using PlainStream = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

inline boost::asio::ip::tcp::socket& tcp_socket(PlainStream& stream) {
    return stream;
}
inline boost::asio::ip::tcp::socket& tcp_socket(TlsStream& stream) {
    return stream.next_layer();
}

// Makes the stream ready for HTTP within `limit`: nothing to do for TCP; the handshake for TLS
// (false when it fails: a client speaking plain text, an old protocol, or none in time).
boost::asio::awaitable<bool> start_stream(PlainStream& stream, Watchdog& watchdog, Duration limit);
boost::asio::awaitable<bool> start_stream(TlsStream& stream, Watchdog& watchdog, Duration limit);

// Ends what the service sends: for TLS a close_notify first, waiting at most `limit` for the
// client's; then the TCP sending side.
boost::asio::awaitable<void> end_sending(PlainStream& stream, Watchdog& watchdog, Duration limit);
boost::asio::awaitable<void> end_sending(TlsStream& stream, Watchdog& watchdog, Duration limit);

// Ends sending, then reads and drops what the client still sends for up to `limit`, so that
// closing does not reset the connection under the last answer.
boost::asio::awaitable<void> end_and_linger(PlainStream& stream, Watchdog& watchdog,
                                            Duration limit);
boost::asio::awaitable<void> end_and_linger(TlsStream& stream, Watchdog& watchdog, Duration limit);

}  // namespace daq::web_api
