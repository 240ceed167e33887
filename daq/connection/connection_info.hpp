// The description of the current connection, as the HTTP API reports it. Written to JSON
// untagged: the object is the record itself.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace daq {

struct UdpConnectionInfo {
    std::string board_ip;
    std::uint16_t board_port = 0;
    std::string receiver_ip;
    std::uint16_t receiver_port = 0;
    bool operator==(const UdpConnectionInfo&) const = default;
};

struct SerialConnectionInfo {
    std::string port;
    std::uint32_t baud_rate = 0;
    bool rts_cts = false;
    bool operator==(const SerialConnectionInfo&) const = default;
};

struct D2xxConnectionInfo {
    std::string serial_number;
    std::optional<std::uint32_t> com_port;  // always empty on this platform
    std::uint32_t baud_rate = 0;
    bool rts_cts = false;
    bool operator==(const D2xxConnectionInfo&) const = default;
};

struct D3xxConnectionInfo {
    std::string serial_number;
    std::string description;
    bool operator==(const D3xxConnectionInfo&) const = default;
};

using ConnectionInfo =
    std::variant<UdpConnectionInfo, SerialConnectionInfo, D2xxConnectionInfo, D3xxConnectionInfo>;

boost::json::value to_json(const ConnectionInfo& info);

}  // namespace daq
