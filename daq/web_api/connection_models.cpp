#include "daq/web_api/connection_models.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "daq/web_api/models.hpp"

namespace daq::web_api {

namespace {

using logging::debug_field;
using logging::debug_struct;

// Reads the optional number `key` into `target`; false (with `error` set) when it does not fit.
template <class T>
bool read_optional(const QueryParams& query, std::string_view key, std::optional<T>& target,
                   std::string& error) {
    // The outer result says whether the lookup worked, the inner optional whether the key was
    // there.
    auto text = query.optional(key);
    if (!text) {
        error = text.error();
        return false;
    }
    // A missing key is a success that leaves the target empty; only unusable input returns false.
    if (!*text) {
        target.reset();
        return true;
    }
    // T follows from the target field, so baud_rate is parsed as std::uint32_t and rts_cts as
    // std::uint8_t without the caller naming a type.
    auto value = QueryParams::parse_number<T>(**text);
    if (!value) {
        error = value.error();
        return false;
    }
    target = *value;
    return true;
}

// A `timeouts` key is the nested form, which a query string cannot carry.
std::expected<void, std::string> refuse_nested_timeouts(const QueryParams& query) {
    // Matches the bare key and the bracket form, such as `timeouts[read_timeout_ms]`. The flat
    // `read_timeout_ms` does not match and passes.
    for (const auto& [key, value] : query.pairs())
        if (key == "timeouts" || key.starts_with("timeouts["))
            return std::unexpected(
                "`timeouts` cannot be given as one key; use `read_timeout_ms` and "
                "`write_timeout_ms`");
    return {};
}

}  // namespace

std::expected<UdpConnectionAddress, std::string> UdpConnectionAddress::from_query(
    const QueryParams& query) {
    // The board is looked up first, so when both keys are missing the error is about the board.
    auto board = query.required("board");
    if (!board)
        return std::unexpected(board.error());
    auto receiver = query.required("receiver");
    if (!receiver)
        return std::unexpected(receiver.error());
    return UdpConnectionAddress{std::move(*board), std::move(*receiver)};
}

std::string UdpConnectionAddress::debug() const {
    return debug_struct("UdpConnectionAddress",
                        {debug_field("board", board), debug_field("receiver", receiver)});
}

std::expected<SerialConfiguration, std::string> SerialConfiguration::from_query(
    const QueryParams& query) {
    SerialConfiguration config;
    auto port = query.optional("port");
    if (!port)
        return std::unexpected(port.error());
    config.port = std::move(*port);
    std::string error;
    // The || stops at the first failure, so `error` holds the message of the first bad key in this
    // order and later keys are not read.
    if (!read_optional(query, "baud_rate", config.baud_rate, error) ||
        !read_optional(query, "rts_cts", config.rts_cts, error) ||
        !read_optional(query, "timeout_ms", config.timeout_ms, error))
        return std::unexpected(error);
    return config;
}

std::string SerialConfiguration::debug() const {
    return debug_struct("SerialConfiguration",
                        {debug_field("port", port), debug_field("baud_rate", baud_rate),
                         debug_field("rts_cts", rts_cts), debug_field("timeout_ms", timeout_ms)});
}

// Has three outcomes: an error, an empty optional when neither key is given, or a complete pair.
// Callers must check the outer result before they copy the inner one.
std::expected<std::optional<D2xxTimeouts>, std::string> D2xxTimeouts::from_query(
    const QueryParams& query) {
    // Checked first because nothing below reads a `timeouts` key: without this, the nested form
    // would be ignored and the client would not learn that its timeouts had no effect.
    if (auto nested = refuse_nested_timeouts(query); !nested)
        return std::unexpected(nested.error());
    std::optional<std::uint64_t> read, write;
    std::string error;
    if (!read_optional(query, "read_timeout_ms", read, error) ||
        !read_optional(query, "write_timeout_ms", write, error))
        return std::unexpected(error);
    if (!read && !write)
        return std::optional<D2xxTimeouts>{};
    // Exactly one key is present from here on if either test holds. A query with just
    // read_timeout_ms=100 passes this one and fails the next with "missing field
    // `write_timeout_ms`".
    if (!read)
        return std::unexpected("missing field `read_timeout_ms`");
    if (!write)
        return std::unexpected("missing field `write_timeout_ms`");
    return std::optional<D2xxTimeouts>(D2xxTimeouts{*read, *write});
}

std::string D2xxTimeouts::debug() const {
    return debug_struct("D2xxTimeouts", {debug_field("read_timeout_ms", read_timeout_ms),
                                         debug_field("write_timeout_ms", write_timeout_ms)});
}

std::expected<D2xxConfiguration, std::string> D2xxConfiguration::from_query(
    const QueryParams& query) {
    D2xxConfiguration config;
    auto serial_number = query.optional("serial_number");
    if (!serial_number)
        return std::unexpected(serial_number.error());
    config.serial_number = std::move(*serial_number);
    std::string error;
    if (!read_optional(query, "baud_rate", config.baud_rate, error) ||
        !read_optional(query, "rts_cts", config.rts_cts, error))
        return std::unexpected(error);
    // The timeouts are parsed after the model's own keys, so a bad baud_rate is reported before a
    // bad or incomplete timeout pair.
    auto timeouts = D2xxTimeouts::from_query(query);
    if (!timeouts)
        return std::unexpected(timeouts.error());
    config.timeouts = *timeouts;
    return config;
}

std::string D2xxConfiguration::debug() const {
    return debug_struct(
        "D2xxConfiguration",
        {debug_field("serial_number", serial_number), debug_field("baud_rate", baud_rate),
         debug_field("rts_cts", rts_cts), debug_field("timeouts", timeouts)});
}

// Reads the serial number and the timeout pair only. This model has no baud rate or flow control,
// and those keys are not looked at here.
std::expected<D3xxConfiguration, std::string> D3xxConfiguration::from_query(
    const QueryParams& query) {
    D3xxConfiguration config;
    auto serial_number = query.optional("serial_number");
    if (!serial_number)
        return std::unexpected(serial_number.error());
    config.serial_number = std::move(*serial_number);
    auto timeouts = D2xxTimeouts::from_query(query);
    if (!timeouts)
        return std::unexpected(timeouts.error());
    config.timeouts = *timeouts;
    return config;
}

std::string D3xxConfiguration::debug() const {
    return debug_struct("D3xxConfiguration", {debug_field("serial_number", serial_number),
                                              debug_field("timeouts", timeouts)});
}

// With no devices the answer is still an object, holding an empty array under "devices".
boost::json::value DeviceList::to_json() const {
    boost::json::array array;
    for (const auto& device : devices)
        array.push_back(daq::to_json(device));
    return boost::json::object{{"devices", std::move(array)}};
}

// All three keys are written in every case, with null for a missing value. Without a connection
// this gives connected false, connection_type null and connection_info null.
boost::json::value ConnectionInfoResponse::to_json() const {
    boost::json::object object;
    object["connected"] = connected;
    object["connection_type"] =
        connection_type ? boost::json::value(*connection_type) : boost::json::value(nullptr);
    object["connection_info"] =
        connection_info ? daq::to_json(*connection_info) : boost::json::value(nullptr);
    return object;
}

}  // namespace daq::web_api
