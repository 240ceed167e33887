// What the connection worker is asked to do, what it answers, and how it fails.
#pragma once

#include "daq/connection/connection.hpp"
#include "daq/connection/udp_connection.hpp"
#include "daq/workers/kind_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace daq::workers::connection {

struct ConnectUdp {
    UdpEndpoint board;     // where commands go
    UdpEndpoint receiver;  // where the board sends; bound locally
};
struct ConnectSerial {
    std::string port;
    std::uint32_t baud_rate;
};
struct ConnectD2xx {
    std::string serial_number;
    std::uint32_t baud_rate;
};
struct ConnectD3xx {
    std::string serial_number;
};
struct GetConnection {};
struct Disconnect {};
struct SendCommand {
    std::vector<std::uint8_t> bytes;
};
struct Stop {};

using CommandInner = std::variant<ConnectUdp, ConnectSerial, ConnectD2xx, ConnectD3xx,
                                  GetConnection, Disconnect, SendCommand, Stop>;

// The current connection (none when there is none), or plain success.
struct ConnectionResponse {
    std::optional<Connection> connection;
};
struct Done {};
using ResponseInner = std::variant<ConnectionResponse, Done>;

// Printed by variant name, both ways.
struct ConnectionErrorFacts {
    enum class Kind { NoConnection, ConnectionFailed, SendFailed };
    static constexpr std::string_view kWorker = "Connection";
    static constexpr auto kRows = common::error_table<Kind::SendFailed, common::KindName<Kind>>({
        {Kind::NoConnection, "NoConnection"},
        {Kind::ConnectionFailed, "ConnectionFailed"},
        {Kind::SendFailed, "SendFailed"},
    });
};
using ConnectionWorkerError = KindError<ConnectionErrorFacts>;

using ConnectionResult = std::expected<ResponseInner, ConnectionWorkerError>;

}  // namespace daq::workers::connection
