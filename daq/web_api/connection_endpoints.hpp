// Endpoints of the /connection group: open, configure, inspect, clear and close the one board
// connection, and list the devices the host can see. Connects and disconnects go through the
// connection worker; settings are applied to a copy of the open connection (copies share the
// device).
#pragma once

#include <cstdint>

#include "daq/web_api/route.hpp"

namespace daq::web_api {

// Tells the acquisition's record the connection as GET /connection/info describes it, when
// there is one (a record keeps the connection it recorded with after a disconnect).
boost::asio::awaitable<void> note_connection(const ServerState& state);

// Baud rate of a serial or D2XX connection opened without one.
inline constexpr std::uint32_t kDefaultBaudRate = 115200;

// PUT /connection/udp, /serial, /d2xx, /d3xx: open a connection of that type (UDP always, the
// others when the query names a device) and apply the query's settings to the open one.
Endpoint connect_udp, configure_serial, configure_d2xx, connect_d3xx;
// GET /connection/list, GET /connection/info, PUT /connection/clear, PUT /connection/disconnect.
Endpoint list_connections, connection_info, clear_buffers, disconnect;

}  // namespace daq::web_api
