/*
 * Exercises the serial connection over a pseudo-terminal pair: the connection opens the slave path
 * as its port, and the test plays the attached board on the master side. Coroutine operations run
 * to completion on the fixture's `io_context`, while `read_blocking` and `wait_readable` are
 * called directly. Copies of a connection share one open port, which is released with the last of
 * them, so a test that needs the port held keeps a connection in a local variable.
 */
#include "daq/connection/serial_connection.hpp"

#include <gtest/gtest.h>

#include "daq/connection/connection.hpp"
#include "daq/connection/connection_info.hpp"
#include "daq/connection_support.hpp"
#include "support/log_capture.hpp"

#include <boost/json.hpp>

#include <thread>

namespace {

namespace asio = boost::asio;
using connection_support::PseudoTerminal;
using connection_support::run;
using daq::ConnectionError;
using daq::SerialConnection;
using Bytes = std::vector<std::uint8_t>;

class SerialConnectionTest : public ::testing::Test {
  protected:
    SerialConnection open(std::uint32_t baud_rate = 115200) {
        auto opened = run(io, SerialConnection::open(pty.slave_path(), baud_rate));
        // Throwing fails the test from a function that returns a value, where ASSERT cannot be
        // used.
        if (!opened)
            throw std::runtime_error("cannot open the pseudo-terminal");
        return *opened;
    }

    // Reads from the connection until `count` bytes arrived or a second passed.
    Bytes read_from(SerialConnection& connection, std::size_t count) {
        Bytes got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::uint8_t buffer[4096];
            auto n = connection.read_blocking(buffer);
            // An error and an empty read are treated alike: nothing is added and the loop goes on
            // until the deadline. Bytes may arrive in pieces, so they are accumulated, and the
            // result can be shorter than `count` after a timeout.
            if (n && *n > 0)
                got.insert(got.end(), buffer, buffer + *n);
            // Waits up to 10 ms for more input, which keeps the loop from spinning on an idle
            // port.
            connection.wait_readable(std::chrono::milliseconds(10));
        }
        return got;
    }

    asio::io_context io;
    PseudoTerminal pty;
};

TEST_F(SerialConnectionTest, OpensWithTheRequestedRateAndFlowControlOff) {
    auto connection = open(115200);
    auto info = connection.info();
    EXPECT_EQ(info, (daq::SerialConnectionInfo{pty.slave_path(), 115200, false}));
    // Untagged JSON: exactly the three keys, no variant name around them.
    EXPECT_EQ(boost::json::serialize(daq::to_json(daq::ConnectionInfo(info))),
              R"({"port":")" + pty.slave_path() + R"(","baud_rate":115200,"rts_cts":false})");
    daq::Connection as_connection(connection);
    EXPECT_EQ(as_connection.type_name(), "serial");  // GET /connection/info's connection_type
    // Asking through the `Connection` wrapper must give the same details as asking the serial
    // connection directly.
    EXPECT_EQ(run(io, daq::connection_info(as_connection)), daq::ConnectionInfo(info));
}

TEST_F(SerialConnectionTest, ASecondOpenOfAHeldPortFails) {
    auto held = open();
    auto capture = testing_support::LogCapture::install();
    // The rate differs from the held connection's 115200, so the last expectation would notice if
    // this attempt altered it.
    auto second = run(io, SerialConnection::open(pty.slave_path(), 9600));
    capture->uninstall();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ConnectionError::Kind::OpenFailed);
    EXPECT_TRUE(capture->contains(logging::Level::Info, "Attempting to connect serial device"));
    EXPECT_EQ(capture->error_in_span("new"), "failed to connect");
    EXPECT_EQ(held.info().baud_rate, 115200u);  // the held one is untouched
}

TEST_F(SerialConnectionTest, OpeningAMissingOrNonTtyPathFails) {
    // The first path cannot be opened at all. `/dev/null` can be opened as a file but is not a
    // terminal, and that too must count as OpenFailed, not ConfigureFailed.
    for (std::string path : {"/dev/does-not-exist", "/dev/null"}) {
        auto opened = run(io, SerialConnection::open(path, 9600));
        ASSERT_FALSE(opened) << path;
        EXPECT_EQ(opened.error(), ConnectionError::Kind::OpenFailed) << path;
    }
}

TEST_F(SerialConnectionTest, ThePortIsReleasedWithTheLastCopy) {
    {
        auto first = open();
        auto copy = first;
    }
    // Both copies are gone at the end of the block. This open would fail if either still held the
    // port, as the test for a second open shows.
    EXPECT_TRUE(run(io, SerialConnection::open(pty.slave_path(), 9600)));
}

TEST_F(SerialConnectionTest, ConfigurationIsReportedOnlyWhenAccepted) {
    auto connection = open(115200);
    EXPECT_TRUE(run(io, connection.set_baud_rate(9600)));
    EXPECT_TRUE(run(io, connection.set_flow_control_rts_cts(true)));
    EXPECT_EQ(connection.info(), (daq::SerialConnectionInfo{pty.slave_path(), 9600, true}));

    auto capture = testing_support::LogCapture::install();
    // A rate of 0 is refused, and `info()` must go on reporting 9600 from the last accepted
    // change.
    auto rejected = run(io, connection.set_baud_rate(0));
    capture->uninstall();
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(), ConnectionError::Kind::ConfigureFailed);
    EXPECT_EQ(capture->error_in_span("set_baud_rate"), "failed to configure connection");
    EXPECT_EQ(connection.info().baud_rate, 9600u);

    run(io, connection.set_timeout(std::chrono::milliseconds(250)));
    EXPECT_TRUE(run(io, connection.set_flow_control_rts_cts(false)));
    EXPECT_FALSE(connection.info().rts_cts);
}

TEST_F(SerialConnectionTest, BytesTravelBothWaysUnchanged) {
    auto connection = open();
    // A terminal in its default mode would alter or act on some of these: newline is expanded on
    // output, 0x03 interrupts, and 0x11 and 0x13 are XON and XOFF. Getting them through intact
    // needs raw mode.
    Bytes command = {0xAD, 0x00, '\n', '\r', 0x03, 0x11, 0x13, 0xFF};
    auto sent = run(io, connection.send(command));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, command.size());
    EXPECT_EQ(pty.read(command.size()), command);

    // The same check for input, where default processing would turn `\r` into `\n` and take 0x7F
    // as erase, 0x04 as end of file and 0x1A as suspend.
    Bytes answer = {0x00, '\r', '\n', 0x7F, 0x04, 0x1A, 0xAA};
    pty.write(answer);
    EXPECT_EQ(read_from(connection, answer.size()), answer);

    // Nothing waiting reads as 0 bytes at once.
    std::uint8_t buffer[16];
    EXPECT_EQ(run(io, connection.read(buffer)), 0u);
}

TEST_F(SerialConnectionTest, ClearingTheInputDropsUnreadBytes) {
    auto connection = open();
    pty.write({1, 2, 3});
    // Gives the bytes time to reach the slave side. If they arrived after the clear, the read
    // below would return them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(run(io, connection.clear_buffers()));
    std::uint8_t buffer[16];
    EXPECT_EQ(connection.read_blocking(buffer), 0u);
}

TEST_F(SerialConnectionTest, AFullTransmitBufferGivesShortWritesThenTimedOut) {
    auto connection = open();
    Bytes big(1 << 20, 0x55);
    // The 1,048,576 bytes are more than the terminal queues, so part of them is accepted. A
    // partial count is a success, and the caller has to send the rest.
    auto first = run(io, connection.send(big));
    ASSERT_TRUE(first);
    EXPECT_GT(*first, 0u);
    EXPECT_LT(*first, big.size());
    // Nobody reads the other end, so the port soon takes nothing at all.
    std::expected<std::size_t, ConnectionError> next = 0;
    // `next` starts as a success and the loop ends at the first error. The short sleep lets the
    // kernel move queued bytes along, and the cap of 1000 rounds keeps the test finite if no error
    // ever comes.
    for (int i = 0; i < 1000 && next; ++i) {
        next = run(io, connection.send(big));
        if (next)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), ConnectionError::Kind::TimedOut);
}

}  // namespace
