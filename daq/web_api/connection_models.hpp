// Query and response models of the connection endpoints.
//
// The D2XX and D3XX timeouts travel as two top-level query keys, `read_timeout_ms` and
// `write_timeout_ms`, given together (a nested object cannot be written in a query string).
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "daq/connection/connection_info.hpp"
#include "daq/connection/device_list.hpp"
#include "daq/web_api/extract.hpp"
#include "daq/web_api/model_doc.hpp"

namespace daq::web_api {

struct UdpConnectionAddress {
    std::string board;     // {HOST}:{PORT}, where the board receives commands
    std::string receiver;  // {HOST}:{PORT}, where the board sends data

    static std::expected<UdpConnectionAddress, std::string> from_query(const QueryParams& query);
    std::string debug() const;
    static const ModelDoc& doc();
};

struct SerialConfiguration {
    std::optional<std::string> port;
    std::optional<std::uint32_t> baud_rate;
    std::optional<std::uint8_t> rts_cts;  // flow control on when exactly 1
    std::optional<std::uint64_t> timeout_ms;

    static std::expected<SerialConfiguration, std::string> from_query(const QueryParams& query);
    std::string debug() const;
    static const ModelDoc& doc();
};

struct D2xxTimeouts {
    std::uint64_t read_timeout_ms = 0;
    std::uint64_t write_timeout_ms = 0;

    // Both keys or neither; one without the other does not fit.
    static std::expected<std::optional<D2xxTimeouts>, std::string> from_query(
        const QueryParams& query);
    std::string debug() const;
    static const ModelDoc& doc();
};

struct D2xxConfiguration {
    std::optional<std::string> serial_number;
    std::optional<std::uint32_t> baud_rate;
    std::optional<std::uint8_t> rts_cts;
    std::optional<D2xxTimeouts> timeouts;

    static std::expected<D2xxConfiguration, std::string> from_query(const QueryParams& query);
    std::string debug() const;
    static const ModelDoc& doc();
};

struct D3xxConfiguration {
    std::optional<std::string> serial_number;
    std::optional<D2xxTimeouts> timeouts;

    static std::expected<D3xxConfiguration, std::string> from_query(const QueryParams& query);
    std::string debug() const;
    static const ModelDoc& doc();
};

struct DeviceList {
    std::vector<DeviceListEntry> devices;

    boost::json::value to_json() const;
    static const ModelDoc& doc();
};

struct ConnectionInfoResponse {
    bool connected = false;
    std::optional<std::string> connection_type;  // "udp", "serial", "d2xx" or "d3xx"
    std::optional<ConnectionInfo> connection_info;

    boost::json::value to_json() const;
    static const ModelDoc& doc();
};

}  // namespace daq::web_api
