// The devices the host can see, as the HTTP API lists them. One row is written to JSON
// externally tagged: {"D2xx": {"serial_number": ..., ...}}.
#pragma once

#include "daq/connection/connection_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace daq {

class D2xxConnection;

struct DeviceListEntry {
    struct Serial {
        std::string port;
        bool operator==(const Serial&) const = default;
    };
    struct D2xx {
        std::string serial_number;
        std::optional<std::uint32_t> com_port;  // always empty on this platform
        std::uint64_t index = 0;
        std::string description;
        bool operator==(const D2xx&) const = default;
    };
    struct D3xx {
        std::string serial_number;
        std::string description;
        bool operator==(const D3xx&) const = default;
    };

    std::variant<Serial, D2xx, D3xx> value;
    bool operator==(const DeviceListEntry&) const = default;

    // The row for a device this server holds open (the library lists it without serial number).
    static boost::asio::awaitable<std::expected<DeviceListEntry, ConnectionError>> from_d2xx(
        const D2xxConnection& connection);
};

boost::json::value to_json(const DeviceListEntry& entry);

// Where the kernel lists tty devices.
inline const std::filesystem::path kSysClassTty = "/sys/class/tty";

// Serial ports, then D2XX devices, then D3XX devices. A step that fails is logged and left out;
// ListFailed only when all three fail. Blocks while the libraries enumerate.
std::expected<std::vector<DeviceListEntry>, ConnectionError> list_devices(
    const std::filesystem::path& tty_root = kSysClassTty);

std::expected<std::vector<DeviceListEntry>, ConnectionError> list_serial_devices(
    const std::filesystem::path& tty_root = kSysClassTty);
std::expected<std::vector<DeviceListEntry>, ConnectionError> list_d2xx_devices();
std::expected<std::vector<DeviceListEntry>, ConnectionError> list_d3xx_devices();

}  // namespace daq
