/*
 * Tests the UDP connection over loopback, with a second socket playing the board. `connect` binds
 * a receiver socket, connects it to the board's address and wraps it, after which tests send
 * datagrams in either direction. The system picks the ports, so expected values are read back from
 * the sockets. Board-side calls are synchronous and work without a second thread because the
 * kernel queues datagrams until they are read.
 */
#include "daq/connection/udp_connection.hpp"

#include <gtest/gtest.h>

#include "daq/connection/connection.hpp"
#include "daq/connection_support.hpp"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <sys/socket.h>

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using connection_support::run;
using daq::UdpConnection;
using Bytes = std::vector<std::uint8_t>;

// Port 0 asks the system for any free port, which keeps tests from colliding on a fixed number.
udp::endpoint loopback(std::uint16_t port = 0) {
    return {asio::ip::make_address("127.0.0.1"), port};
}

class UdpConnectionTest : public ::testing::Test {
  protected:
    UdpConnectionTest() : board(io, loopback()) {}

    // A socket bound to an ephemeral loopback port and connected to the board.
    UdpConnection connect() {
        auto socket = daq::bind_udp_socket(io.get_executor(), loopback());
        if (!socket)
            throw std::runtime_error("bind failed");
        (*socket)->connect(board.local_endpoint());
        // The socket is already connected at this point. That fixes its peer, so the kernel drops
        // datagrams from other senders and `info()` can name the board.
        return UdpConnection(*socket);
    }

    // Must be declared before `board`, which is constructed from it and has to be destroyed first.
    asio::io_context io;
    udp::socket board;
};

TEST_F(UdpConnectionTest, PortZeroReportsTheBoundPort) {
    auto connection = connect();
    auto info = connection.info();
    ASSERT_TRUE(info);
    auto local = connection.socket()->local_endpoint();
    EXPECT_NE(local.port(), 0);
    EXPECT_EQ(*info, (daq::UdpConnectionInfo{"127.0.0.1", board.local_endpoint().port(),
                                             "127.0.0.1", local.port()}));
    EXPECT_EQ(boost::json::serialize(daq::to_json(daq::ConnectionInfo(*info))),
              fmt::format(R"({{"board_ip":"127.0.0.1","board_port":{},"receiver_ip":"127.0.0.1",)"
                          R"("receiver_port":{}}})",
                          board.local_endpoint().port(), local.port()));
}

TEST_F(UdpConnectionTest, TheReceiveBufferIsEnlarged) {
    auto connection = connect();
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(connection.socket()->native_handle(), SOL_SOCKET, SO_RCVBUF, &size, &length);
    // The kernel reports double the accepted size; the default is a few hundred kB.
    EXPECT_GE(size, 4 * 1024 * 1024);
}

TEST_F(UdpConnectionTest, SendsOneDatagramAndReceivesOnlyFromTheBoard) {
    auto connection = connect();
    Bytes command = {0xAD, 0x00, 0x01, 0x02};
    EXPECT_EQ(run(io, daq::Connection(connection).send(command)), command.size());
    std::uint8_t got[64];
    udp::endpoint sender;
    // Blocks until the datagram arrives and stores the connection's own address in `sender`, the
    // target of both sends below.
    auto n = board.receive_from(asio::buffer(got), sender);
    EXPECT_EQ(Bytes(got, got + n), command);

    // A stranger's datagram is filtered by the connected socket; the board's arrives.
    udp::socket stranger(io, loopback());
    // Sent before the board's datagram on purpose: without the filter, 6, 6, 6 would be first in
    // the queue and the read would return it.
    stranger.send_to(asio::buffer(Bytes{6, 6, 6}), sender);
    board.send_to(asio::buffer(Bytes{1, 2, 3}), sender);
    std::uint8_t buffer[1500];
    auto read = run(io, connection.read(buffer));
    ASSERT_TRUE(read);
    EXPECT_EQ(Bytes(buffer, buffer + *read), (Bytes{1, 2, 3}));
}

TEST_F(UdpConnectionTest, ALongDatagramIsCutToTheBuffer) {
    auto connection = connect();
    board.send_to(asio::buffer(Bytes(2000, 7)), connection.socket()->local_endpoint());
    std::uint8_t buffer[1500];
    // One read takes one datagram, so the 500 bytes beyond the buffer are lost, not kept for the
    // next read. The cut is not reported as an error.
    EXPECT_EQ(run(io, connection.read(buffer)), 1500u);
}

TEST_F(UdpConnectionTest, BindingABusyPortFails) {
    // The fixture's board socket already occupies this port, so no extra socket is needed to make
    // it busy.
    auto taken = board.local_endpoint();
    auto socket = daq::bind_udp_socket(io.get_executor(), taken);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error(), std::errc::address_in_use);
}

TEST_F(UdpConnectionTest, AnIpv4SocketCannotConnectToAnIpv6Board) {
    auto socket = daq::bind_udp_socket(io.get_executor(), loopback());
    ASSERT_TRUE(socket);
    // Passing an error code selects the overload that reports the failure instead of throwing. The
    // address families differ, so the connect fails without any traffic.
    boost::system::error_code error;
    (*socket)->connect(udp::endpoint(asio::ip::make_address("::1"), 4660), error);
    EXPECT_TRUE(error);
}

TEST_F(UdpConnectionTest, AnUnconnectedSocketReportsDropped) {
    auto socket = daq::bind_udp_socket(io.get_executor(), loopback());
    ASSERT_TRUE(socket);
    // A socket that was never connected has no remote endpoint to report, and that failure is
    // mapped to Dropped.
    auto info = UdpConnection(*socket).info();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), daq::ConnectionError::Kind::Dropped);
}

TEST_F(UdpConnectionTest, TypeNameAndAddressTexts) {
    daq::Connection connection = connect();
    EXPECT_EQ(connection.type_name(), "udp");  // GET /connection/info's connection_type
    auto info = run(io, daq::connection_info(connection));
    ASSERT_TRUE(info);
    EXPECT_EQ(std::get<daq::UdpConnectionInfo>(*info).board_port, board.local_endpoint().port());
    // IPv6 addresses contain colons themselves, so brackets are needed to set off the port; the
    // IPv4 form below has none.
    EXPECT_EQ(daq::endpoint_text(udp::endpoint(asio::ip::make_address("::1"), 4660)), "[::1]:4660");
    EXPECT_EQ(daq::endpoint_text(udp::endpoint(asio::ip::make_address("192.168.1.10"), 4660)),
              "192.168.1.10:4660");
}

}  // namespace
