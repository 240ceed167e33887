/*
 * Runs D2XX listing, opening, configuration and byte transfer against a fake FTDI device table
 * instead of hardware. A test adds device configs to the fixture's table, then lists or opens by
 * serial number, and compares what the connection returns with what the fake device recorded in
 * `state()`. Coroutines are run to completion on the fixture's `io_context`, so each operation has
 * finished before the next expectation reads its effect. Devices go into the table before the
 * listing or open that should find them.
 */
#include "daq/connection/d2xx_connection.hpp"

#include <gtest/gtest.h>

#include "daq/connection/device_list.hpp"
#include "daq/connection_support.hpp"
#include "support/log_capture.hpp"

#include <boost/json.hpp>

namespace {

namespace asio = boost::asio;
using connection_support::run;
using connection_support::ScopedFakeFtdi;
using daq::ConnectionError;
using daq::D2xxConnection;
using daq::DeviceListEntry;
using daq::ftdi::FakeDeviceConfig;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Connections are locals of the test body, so they are destroyed before `io` and before the
// destructor of `ftdi` puts the previous backend back.
class D2xxTest : public ::testing::Test {
  protected:
    // A failed open is returned, not asserted, so that tests can inspect the error kind. The
    // default rate matters to the failure test, where one device rejects exactly 115200.
    std::expected<D2xxConnection, ConnectionError> open(const std::string& serial,
                                                        std::uint32_t baud_rate = 115200) {
        return run(io, D2xxConnection::open(serial, baud_rate));
    }

    asio::io_context io;
    ScopedFakeFtdi ftdi;
};

// `std::get` throws if a row holds anything but the D2xx alternative, which fails the calling
// test.
std::vector<DeviceListEntry::D2xx> d2xx_rows() {
    auto rows = daq::list_d2xx_devices();
    EXPECT_TRUE(rows);
    std::vector<DeviceListEntry::D2xx> out;
    for (auto& row : *rows)
        out.push_back(std::get<DeviceListEntry::D2xx>(row.value));
    return out;
}

TEST_F(D2xxTest, ListingSortsAndNumbersDevicesCountingSkippedOnes) {
    // Added in scrambled order; the comment gives each one's expected position.
    ftdi.add(
        {.serial_number = "OPEN", .description = "held elsewhere", .opened_elsewhere = true});  // 6
    ftdi.add({.serial_number = "B", .description = "type 0", .type = 0});                       // 3
    ftdi.add({.serial_number = "A", .description = "type 1", .type = 1});                       // 1
    ftdi.add(
        {.serial_number = "HS", .description = "high speed", .type = 8, .high_speed = true});  // 0
    ftdi.add({.serial_number = "", .description = "blank", .type = 1, .id = 0x04036002});      // 2
    ftdi.add({.serial_number = "C", .description = "type 5", .type = 5});                      // 5
    ftdi.add({.serial_number = "A2", .description = "type 0 again", .type = 0});               // 4

    auto rows = d2xx_rows();
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto& row : rows)
        got.emplace_back(row.serial_number, row.index);
    // The numbers come from the sorted table including devices that are left out of the rows,
    // hence the gap at 2. A2 gets 3 and B gets 4 although B was added first. The blank-serial
    // device and the one opened elsewhere never appear as rows.
    std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {"HS", 0}, {"A", 1}, {"A2", 3}, {"B", 4}, {"C", 5}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(rows[0].description, "high speed");
    EXPECT_FALSE(rows[0].com_port);
}

TEST_F(D2xxTest, ListingProbesEachListedDeviceAndClosesIt) {
    auto device = ftdi.add({.serial_number = "FT1", .description = "board"});
    auto rows = d2xx_rows();
    ASSERT_EQ(rows.size(), 1u);
    auto state = device->state();
    // Listing opens the device for a moment, so that open must be paired with a close. A handle
    // left open would make a later open by serial number fail as if the device were in use.
    EXPECT_EQ(state.times_opened, 1);
    EXPECT_EQ(state.times_closed, 1);
    EXPECT_FALSE(state.open);
}

TEST_F(D2xxTest, ADeviceHeldByThisServerIsListedOnlyThroughItsOwnRow) {
    ftdi.add({.serial_number = "FT1", .description = "board"});
    auto held = open("FT1");
    ASSERT_TRUE(held);
    // The plain listing omits a device while it is held, even by this process. Its row has to be
    // built from the live connection instead, as the next step does.
    EXPECT_TRUE(d2xx_rows().empty());

    auto row = run(io, DeviceListEntry::from_d2xx(*held));
    ASSERT_TRUE(row);
    EXPECT_EQ(
        boost::json::serialize(daq::to_json(*row)),
        R"({"D2xx":{"serial_number":"FT1","com_port":null,"index":0,"description":"board"}})");
}

TEST_F(D2xxTest, TextsAreCutAtNulAndInvalidBytesReplaced) {
    // The literal is split because a hex escape swallows following hex digits, so `\xff1` would be
    // read as one escape. The explicit length keeps the embedded NUL: S, 0xFF, 1, NUL and "junk"
    // make 8 bytes.
    ftdi.add({.serial_number = std::string("S\xff"
                                           "1\0junk",
                                           8),
              .description = std::string(70, 'd')});
    auto rows = d2xx_rows();
    ASSERT_EQ(rows.size(), 1u);
    // "junk" is gone because it follows the NUL. 0xFF cannot occur in UTF-8, so it becomes U+FFFD,
    // whose encoding is EF BF BD.
    EXPECT_EQ(rows[0].serial_number,
              "S\xEF\xBF\xBD"
              "1");
    // 70 characters went in and 64 remain.
    EXPECT_EQ(rows[0].description, std::string(64, 'd'));
}

TEST_F(D2xxTest, OpeningAppliesTheLineSettings) {
    auto device = ftdi.add({.serial_number = "FT1", .description = "board"});
    auto connection = open("FT1", 3000000);
    ASSERT_TRUE(connection);
    auto state = device->state();
    EXPECT_TRUE(state.open);
    EXPECT_TRUE(state.data_characteristics_8n1);
    EXPECT_EQ(state.baud_rate, 3000000u);
    // The caller passes only a serial number and a baud rate; 8N1, both timeouts and the flow
    // control are set by `open` itself. The 5 ms read timeout is what later bounds `read_blocking`
    // on an idle device.
    EXPECT_EQ(state.read_timeout_ms, 5u);
    EXPECT_EQ(state.write_timeout_ms, 5u);
    EXPECT_EQ(state.flow_control, daq::ftdi::kFlowNone);
    EXPECT_EQ(connection->info(), (daq::D2xxConnectionInfo{"FT1", std::nullopt, 3000000, false}));
    EXPECT_EQ(boost::json::serialize(daq::to_json(daq::ConnectionInfo(connection->info()))),
              R"({"serial_number":"FT1","com_port":null,"baud_rate":3000000,"rts_cts":false})");
}

TEST_F(D2xxTest, OpeningFailuresReportTheirKindAndLeaveTheDeviceClosed) {
    auto no_settings = ftdi.add({.serial_number = "NOCFG", .fail_data_characteristics = true});
    auto no_rate = ftdi.add({.serial_number = "NORATE", .rejected_baud_rates = {115200}});
    ftdi.add({.serial_number = "BROKEN", .fail_open = true});
    struct Case {
        std::string serial;
        ConnectionError::Kind kind;
    };
    // MISSING and BROKEN fail before there is an open device, NOCFG and NORATE after it, while
    // settings are applied. That difference decides between OpenFailed and ConfigureFailed.
    for (const auto& [serial, kind] : {Case{"MISSING", ConnectionError::Kind::OpenFailed},
                                       Case{"BROKEN", ConnectionError::Kind::OpenFailed},
                                       Case{"NOCFG", ConnectionError::Kind::ConfigureFailed},
                                       Case{"NORATE", ConnectionError::Kind::ConfigureFailed}}) {
        // A fresh capture per case keeps an earlier case's error from satisfying this one. It is
        // uninstalled before the first ASSERT, so an early return cannot leave it active.
        auto capture = testing_support::LogCapture::install();
        auto opened = open(serial);
        capture->uninstall();
        ASSERT_FALSE(opened) << serial;
        EXPECT_EQ(opened.error(), kind) << serial;
        EXPECT_EQ(capture->error_in_span("new"), ConnectionError(kind).display()) << serial;
    }
    // Only these two got as far as being opened, so the failed configuration has to close them
    // again, exactly once.
    for (const auto& device : {no_settings, no_rate}) {
        EXPECT_FALSE(device->state().open);
        EXPECT_EQ(device->state().times_closed, 1);
    }
}

TEST_F(D2xxTest, ReconnectingToAHeldDeviceFails) {
    ftdi.add({.serial_number = "FT1"});
    // `held` must stay in scope during the second open, since the refusal depends on the device
    // still being in use.
    auto held = open("FT1");
    ASSERT_TRUE(held);
    auto again = open("FT1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ConnectionError::Kind::OpenFailed);
}

TEST_F(D2xxTest, ConfigurationIsStoredOnlyWhenTheDeviceAcceptsIt) {
    auto device = ftdi.add({.serial_number = "FT1", .rejected_baud_rates = {7}});
    auto connection = open("FT1", 9600);
    ASSERT_TRUE(connection);

    // The device refuses rate 7, so `info()` must keep reporting 9600, the last rate it accepted.
    EXPECT_FALSE(run(io, connection->set_baud_rate(7)));
    EXPECT_EQ(connection->info().baud_rate, 9600u);
    EXPECT_TRUE(run(io, connection->set_flow_control_rts_cts(true)));
    EXPECT_EQ(device->state().flow_control, daq::ftdi::kFlowRtsCts);
    EXPECT_TRUE(connection->info().rts_cts);

    // Sub-millisecond parts are dropped; what does not fit in 32 bits is refused.
    EXPECT_TRUE(run(io, connection->set_timeouts(1900us, 2500us)));
    // 1900 us becomes 1 ms and 2500 us becomes 2 ms: the values are truncated, as rounding would
    // turn the first into 2.
    EXPECT_EQ(device->state().read_timeout_ms, 1u);
    EXPECT_EQ(device->state().write_timeout_ms, 2u);
    // 50 days are 4,320,000,000 ms, just above the 32-bit maximum of 4,294,967,295; 49 days would
    // still fit. The write timeout is valid, so the read timeout alone causes the refusal.
    auto too_long = run(io, connection->set_timeouts(std::chrono::hours(24 * 50), 5ms));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), ConnectionError::Kind::ConfigureFailed);
    // Still the value from the accepted call, so the refused one did not reach the device's read
    // timeout.
    EXPECT_EQ(device->state().read_timeout_ms, 1u);
}

TEST_F(D2xxTest, SendReadAndClear) {
    auto device = ftdi.add({.serial_number = "FT1", .description = "board"});
    auto connection = open("FT1");
    ASSERT_TRUE(connection);

    Bytes command = {0xAD, 0x00, 0x01, 0x02};
    EXPECT_EQ(run(io, connection->send(command)), command.size());
    EXPECT_EQ(device->state().written, command);

    device->feed({1, 2, 3});
    std::uint8_t buffer[4096];
    // The read returns the 3 bytes on hand and does not wait to fill the 4096-byte buffer.
    auto n = connection->read_blocking(buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(Bytes(buffer, buffer + *n), (Bytes{1, 2, 3}));

    // Nothing arriving: the read returns 0 after the read timeout.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connection->read_blocking(buffer), 0u);
    // One millisecond below the 5 ms read timeout, to leave room for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4ms);

    device->feed({9});
    EXPECT_TRUE(run(io, connection->clear_buffers()));
    EXPECT_EQ(device->state().rx_purges, 1);
    EXPECT_EQ(device->state().tx_purges, 1);
    // Without the receive purge, the 9 fed above would be returned here as one byte.
    EXPECT_EQ(connection->read_blocking(buffer), 0u);

    EXPECT_EQ(run(io, connection->description()), "board");
}

TEST_F(D2xxTest, DeviceFailuresMapToTheirKinds) {
    ftdi.add({.serial_number = "FT1", .fail_purge = true, .fail_write = true});
    auto connection = open("FT1");
    ASSERT_TRUE(connection);
    auto sent = run(io, connection->send(Bytes{1}));
    ASSERT_FALSE(sent);
    // A failed device write is reported as TimedOut, while the failed purge below maps to Other.
    EXPECT_EQ(sent.error(), ConnectionError::Kind::TimedOut);
    // Installed after the failed send, so only messages from `clear_buffers` are captured.
    auto capture = testing_support::LogCapture::install();
    auto cleared = run(io, connection->clear_buffers());
    capture->uninstall();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), ConnectionError::Kind::Other);
    EXPECT_EQ(capture->error_in_span("clear_input_buffer"), "some other error");
    EXPECT_EQ(capture->error_in_span("clear_output_buffer"), "");  // stopped at the first failure
}

}  // namespace
