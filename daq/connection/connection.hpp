// The link to the board, whichever transport carries it. A Connection is a cheap handle:
// copying it shares the device, and the device closes when the last copy is dropped.
// Thread-safe: copies may be used from any thread; device calls serialise on the device mutex.
#pragma once

#include "daq/connection/connection_error.hpp"
#include "daq/connection/connection_info.hpp"
#include "daq/connection/d2xx_connection.hpp"
#include "daq/connection/d3xx_connection.hpp"
#include "daq/connection/serial_connection.hpp"
#include "daq/connection/udp_connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace daq {

class Connection {
  public:
    template <typename T>
    using Result = std::expected<T, ConnectionError>;
    using Variant = std::variant<UdpConnection, SerialConnection, D2xxConnection, D3xxConnection>;

    Connection(UdpConnection udp) : variant_(std::move(udp)) {}
    Connection(SerialConnection serial) : variant_(std::move(serial)) {}
    Connection(D2xxConnection d2xx) : variant_(std::move(d2xx)) {}
    Connection(D3xxConnection d3xx) : variant_(std::move(d3xx)) {}

    // "udp", "serial", "d2xx" or "d3xx".
    std::string_view type_name() const;

    // Writes one command to the board; the count the device accepted.
    boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> bytes) const;
    // Fills the front of `buffer` with bytes from the board. For D2XX and D3XX this blocks the
    // calling thread for up to the read timeout.
    boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) const;

    // "Udp(...)", "Serial(SerialConnection { ... })", ...
    std::string debug() const;

    const Variant& variant() const { return variant_; }
    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&variant_);
    }

  private:
    Variant variant_;
};

// The connection's description; D3XX asks the device, the others need no device call.
boost::asio::awaitable<std::expected<ConnectionInfo, ConnectionError>> connection_info(
    const Connection& connection);

}  // namespace daq
