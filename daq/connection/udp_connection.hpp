// A board on the network: one datagram socket bound to the local receive address and connected
// to the board. The UDP kind of Connection; copies share the socket, which closes with the last
// copy. Sends and receives need no lock: they are independent on a datagram socket.
#pragma once

#include "daq/connection/connection_error.hpp"
#include "daq/connection/connection_info.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace daq {

using UdpSocket = boost::asio::ip::udp::socket;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

// Receive buffer asked of the kernel, so a burst from the board survives a slow consumer: at a
// few hundred MB/s it rides out the reader being held off the processor for a tenth of a second
// or more (the kernel charges about twice the payload per datagram). Used only while data waits.
inline constexpr int kUdpReceiveBufferBytes = 64 * 1024 * 1024;

// Opens a non-blocking datagram socket bound to `receiver`, with a large receive buffer.
std::expected<std::shared_ptr<UdpSocket>, std::error_code> bind_udp_socket(
    const boost::asio::any_io_executor& executor, const UdpEndpoint& receiver);

// An address as text: 192.168.1.10:4660, [::1]:4660.
std::string endpoint_text(const UdpEndpoint& endpoint);

class UdpConnection {
  public:
    template <typename T>
    using Result = std::expected<T, ConnectionError>;

    explicit UdpConnection(std::shared_ptr<UdpSocket> socket) : socket_(std::move(socket)) {}

    // Sends the bytes as one datagram to the board, waiting while the socket would block.
    boost::asio::awaitable<std::error_code> send_datagram(
        std::span<const std::uint8_t> bytes) const;
    boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> bytes) const;
    // Waits for the next datagram from the board; a longer one is cut to the buffer.
    boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) const;

    // Board and receiver addresses from the socket; Dropped when they cannot be read.
    Result<UdpConnectionInfo> info() const;
    std::string debug() const;

    const std::shared_ptr<UdpSocket>& socket() const { return socket_; }

  private:
    std::shared_ptr<UdpSocket> socket_;
};

}  // namespace daq
