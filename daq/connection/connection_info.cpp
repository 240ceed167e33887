/*
 * Turns a connection description into a JSON object by picking the record() overload for the
 * variant's current type. The key names are part of the HTTP answer, and no key names the
 * connection type.
 */
#include "daq/connection/connection_info.hpp"

#include <boost/json.hpp>

namespace daq {
namespace {

// An absent number becomes null instead of dropping the key, so an empty com_port is written as
// "com_port": null and the object keeps its shape.
boost::json::value optional_number(const std::optional<std::uint32_t>& value) {
    if (value)
        return *value;
    return nullptr;
}

boost::json::object record(const UdpConnectionInfo& info) {
    return {{"board_ip", info.board_ip},
            {"board_port", info.board_port},
            {"receiver_ip", info.receiver_ip},
            {"receiver_port", info.receiver_port}};
}

boost::json::object record(const SerialConnectionInfo& info) {
    return {{"port", info.port}, {"baud_rate", info.baud_rate}, {"rts_cts", info.rts_cts}};
}

boost::json::object record(const D2xxConnectionInfo& info) {
    return {{"serial_number", info.serial_number},
            {"com_port", optional_number(info.com_port)},
            {"baud_rate", info.baud_rate},
            {"rts_cts", info.rts_cts}};
}

boost::json::object record(const D3xxConnectionInfo& info) {
    return {{"serial_number", info.serial_number}, {"description", info.description}};
}

}  // namespace

// A new alternative in ConnectionInfo does not compile here until it has a record() overload.
boost::json::value to_json(const ConnectionInfo& info) {
    return std::visit([](const auto& r) { return boost::json::value(record(r)); }, info);
}

}  // namespace daq
