/*
 * Exchanges datagrams with one board over a non-blocking socket. Sending and receiving share one
 * pattern: try the call at once, and only if it would block, await readiness and try again.
 * bind_udp_socket prepares the socket but does not connect it; since sends name no destination and
 * info() asks for the peer, the caller must connect it before using it in a UdpConnection.
 */
#include "daq/connection/udp_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <sys/socket.h>

#include "logging/debug_form.hpp"

namespace daq {

namespace asio = boost::asio;
using Kind = ConnectionError::Kind;

namespace {

// Asks for the big buffer past the system limit where allowed, else up to the limit.
void enlarge_receive_buffer(UdpSocket& socket) {
    // The forced variant needs a network administration privilege, so failure is expected for
    // ordinary users. The fallback's result is not checked: a smaller buffer does not stop the
    // socket from being set up.
    int size = kUdpReceiveBufferBytes;
    int fd = socket.native_handle();
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0)
        return;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Both conditions are tested because POSIX lets them be different codes. A success code matches
// neither and gives false.
bool would_block(const std::error_code& error) {
    return error == std::errc::operation_would_block ||
           error == std::errc::resource_unavailable_try_again;
}

}  // namespace

std::expected<std::shared_ptr<UdpSocket>, std::error_code> bind_udp_socket(
    const asio::any_io_executor& executor, const UdpEndpoint& receiver) {
    auto socket = std::make_shared<UdpSocket>(executor);
    boost::system::error_code error;
    socket->open(receiver.protocol(), error);
    if (error)
        return std::unexpected(error);
    // Needs the descriptor that open() created, and comes before bind so the larger buffer is in
    // place when the first datagram can arrive.
    enlarge_receive_buffer(*socket);
    // The send and read loops depend on this mode: without it their first attempt could block the
    // thread instead of reporting that it would block.
    socket->non_blocking(true, error);
    if (error)
        return std::unexpected(error);
    socket->bind(receiver, error);
    if (error)
        return std::unexpected(error);
    return socket;
}

asio::awaitable<std::error_code> UdpConnection::send_datagram(
    std::span<const std::uint8_t> bytes) const {
    for (;;) {
        boost::system::error_code error;
        socket_->send(asio::buffer(bytes.data(), bytes.size()), 0, error);
        // Covers success as well as real failures; on success the returned code is empty.
        if (!would_block(error))
            co_return error;
        // as_tuple delivers a failed or cancelled wait as a value instead of an exception.
        // Readiness is only a hint, so the loop tries the send again.
        auto [wait_error] = co_await socket_->async_wait(UdpSocket::wait_write,
                                                         asio::as_tuple(asio::use_awaitable));
        if (wait_error)
            co_return wait_error;
    }
}

asio::awaitable<UdpConnection::Result<std::size_t>> UdpConnection::send(
    std::span<const std::uint8_t> bytes) const {
    // Every send failure becomes TimedOut, whatever the system error was. A datagram goes out
    // whole, so success reports the full size: 100 bytes in, 100 returned.
    if (auto error = co_await send_datagram(bytes))
        co_return std::unexpected(Kind::TimedOut);
    co_return bytes.size();
}

asio::awaitable<UdpConnection::Result<std::size_t>> UdpConnection::read(
    std::span<std::uint8_t> buffer) const {
    for (;;) {
        boost::system::error_code error;
        auto n = socket_->receive(asio::buffer(buffer.data(), buffer.size()), 0, error);
        // An empty datagram ends the wait too, with a count of 0; here 0 does not mean that
        // nothing had arrived.
        if (!error)
            co_return n;
        if (!would_block(error))
            co_return std::unexpected(Kind::Other);
        auto [wait_error] =
            co_await socket_->async_wait(UdpSocket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wait_error)
            co_return std::unexpected(Kind::Other);
    }
}

// Both addresses are asked from the socket on each call, so a closed or unconnected socket shows
// up as Dropped.
UdpConnection::Result<UdpConnectionInfo> UdpConnection::info() const {
    boost::system::error_code error;
    auto board = socket_->remote_endpoint(error);
    if (error)
        return std::unexpected(Kind::Dropped);
    auto receiver = socket_->local_endpoint(error);
    if (error)
        return std::unexpected(Kind::Dropped);
    return UdpConnectionInfo{board.address().to_string(), board.port(),
                             receiver.address().to_string(), receiver.port()};
}

std::string endpoint_text(const UdpEndpoint& endpoint) {
    const auto& address = endpoint.address();
    // An IPv6 address contains colons itself, so brackets keep the port distinguishable.
    if (address.is_v6())
        return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string UdpConnection::debug() const {
    boost::system::error_code error;
    auto local = socket_->local_endpoint(error);
    std::string local_text = error ? "none" : endpoint_text(local);
    // This call overwrites `error`, so a failed local lookup does not affect the peer text. Each
    // address falls back to "none" on its own.
    auto peer = socket_->remote_endpoint(error);
    std::string peer_text = error ? "none" : endpoint_text(peer);
    return logging::debug_struct("UdpSocket",
                                 {{"addr", local_text},
                                  {"peer", peer_text},
                                  logging::debug_field("fd", socket_->native_handle())});
}

}  // namespace daq
