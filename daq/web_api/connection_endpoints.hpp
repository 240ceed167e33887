// Endpoints of the /connection group: open, configure, inspect, clear and close the one board
// connection, and list the devices the host can see. Connects and disconnects go through the
// connection worker; settings are applied to a copy of the open connection (copies share the
// device).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "daq/web_api/route.hpp"

namespace daq::web_api {

// Baud rate of a serial or D2XX connection opened without one.
inline constexpr std::uint32_t kDefaultBaudRate = 115200;

boost::asio::awaitable<Response> connect_udp(RequestContext context);
boost::asio::awaitable<Response> configure_serial(RequestContext context);
boost::asio::awaitable<Response> configure_d2xx(RequestContext context);
boost::asio::awaitable<Response> connect_d3xx(RequestContext context);
boost::asio::awaitable<Response> list_connections(RequestContext context);
boost::asio::awaitable<Response> connection_info(RequestContext context);
boost::asio::awaitable<Response> clear_buffers(RequestContext context);
boost::asio::awaitable<Response> disconnect(RequestContext context);

}  // namespace daq::web_api
