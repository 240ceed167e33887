/*
 * Checks the JSON form of device rows, the listing of serial and FTDI devices, the refusal of D3XX
 * connections and a mutex shared by coroutines and a thread. The listing tests point the code at a
 * fake tty directory and swap in a fake or failing FTDI backend, so the expected rows don't depend
 * on the host's hardware. Backend and log capture are put in place by install calls and have to be
 * undone for later tests. Captures therefore end before the first assertion, since a failed ASSERT
 * leaves the test at once; their events stay readable afterwards.
 */
#include "daq/connection/device_list.hpp"

#include <gtest/gtest.h>

#include "daq/connection/async_mutex.hpp"
#include "daq/connection/connection_error.hpp"
#include "daq/connection/d3xx_connection.hpp"
#include "daq/connection_support.hpp"
#include "logging/debug_form.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using connection_support::run;
using connection_support::ScopedFakeFtdi;
using daq::ConnectionError;
using daq::DeviceListEntry;
using logging::Level;
using testing_support::LogCapture;
using namespace std::chrono_literals;

TEST(DeviceListEntry, RowsAreExternallyTagged) {
    EXPECT_EQ(boost::json::serialize(daq::to_json({DeviceListEntry::Serial{"/dev/ttyUSB0"}})),
              R"({"Serial":{"port":"/dev/ttyUSB0"}})");
    EXPECT_EQ(boost::json::serialize(daq::to_json({DeviceListEntry::D3xx{"X1", "FT601"}})),
              R"({"D3xx":{"serial_number":"X1","description":"FT601"}})");
    // Unlike a list row, connection info is written bare, without the "D3xx" key around it.
    EXPECT_EQ(boost::json::serialize(
                  daq::to_json(daq::ConnectionInfo(daq::D3xxConnectionInfo{"X1", "FT601"}))),
              R"({"serial_number":"X1","description":"FT601"})");
}

TEST(DebugForms, DurationsAndTexts) {
    EXPECT_EQ(logging::debug_duration(5ms), "5ms");
    // The largest unit that gives at least one whole is chosen and the rest becomes a fraction:
    // 1900 us is 1.9 ms, while 250 us below stays in microseconds.
    EXPECT_EQ(logging::debug_duration(1900us), "1.9ms");
    EXPECT_EQ(logging::debug_duration(1500ms), "1.5s");
    EXPECT_EQ(logging::debug_duration(250us), "250µs");
    EXPECT_EQ(logging::debug_quote("a\"b\n"), R"("a\"b\n")");
}

// A /sys/class/tty look-alike in a temporary directory.
class TtyTree : public ::testing::Test {
  protected:
    // The process id keeps parallel test processes apart, the counter keeps fixtures within one
    // process apart.
    TtyTree() : root(fs::temp_directory_path() / fmt::format("tty-{}-{}", getpid(), counter++)) {
        fs::create_directories(root);
    }
    ~TtyTree() override { fs::remove_all(root); }

    // Without `driver_override` the file is not created at all, which is a different case from a
    // file with some content.
    void port(const std::string& name, std::optional<std::string> driver_override = {}) {
        fs::create_directories(root / name / "device");
        if (driver_override)
            std::ofstream(root / name / "device" / "driver_override") << *driver_override;
    }

    // Returns the port paths in sorted order, because directory iteration has no fixed order. A
    // failed listing is recorded with ADD_FAILURE, as ASSERT macros can't be used in a function
    // that returns a value. A row of another kind would make std::get throw.
    std::vector<std::string> ports() {
        auto rows = daq::list_serial_devices(root);
        std::vector<std::string> out;
        if (!rows) {
            ADD_FAILURE() << "listing failed";
            return out;
        }
        for (auto& row : *rows)
            out.push_back(std::get<DeviceListEntry::Serial>(row.value).port);
        std::sort(out.begin(), out.end());
        return out;
    }

    static inline int counter = 0;
    fs::path root;
};

TEST_F(TtyTree, PortsNeedADeviceAndADriver) {
    port("ttyUSB0");
    port("ttyS0", "(null)\n");              // no driver bound: not a port
    port("ttyS1", "serial8250\n");          // overridden to a driver: a port
    port("ttyS2", "(null)");                // not exactly "(null)\n": a port
    fs::create_directories(root / "tty0");  // no device directory
    // The link's target sits in a directory that has no "device" entry of its own, so "elsewhere"
    // must not show up as a port.
    fs::create_directories(root / "elsewhere" / "dev");
    fs::create_directories(root / "ttyACM0");
    // The link has to be followed for this port to count.
    fs::create_directory_symlink(root / "elsewhere" / "dev", root / "ttyACM0" / "device");
    EXPECT_EQ(ports(), (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS1", "/dev/ttyS2",
                                                 "/dev/ttyUSB0"}));
}

TEST_F(TtyTree, AHostWithNothingAttachedListsNothing) {
    // An empty fake table makes the D2XX step succeed with no rows, so it adds no error to the
    // count below.
    ScopedFakeFtdi ftdi;
    auto capture = LogCapture::install();
    auto rows = daq::list_devices(root);
    capture->uninstall();
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    // Only the D3XX step fails, once.
    int errors = 0;
    for (const auto& event : capture->events())
        errors += event.level == Level::Error;
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(capture->error_in_span("list_d3xx_devices"), "failed to list devices");
}

TEST_F(TtyTree, RowsComeSerialFirstThenD2xx) {
    ScopedFakeFtdi ftdi;
    // Added before the serial port, so the expected order can't come from the order of setup.
    ftdi.add({.serial_number = "FT1", .description = "board"});
    port("ttyUSB0");
    auto rows = daq::list_devices(root);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], (DeviceListEntry{DeviceListEntry::Serial{"/dev/ttyUSB0"}}));
    EXPECT_EQ((*rows)[1],
              (DeviceListEntry{DeviceListEntry::D2xx{"FT1", std::nullopt, 0, "board"}}));
}

// A D2XX library that cannot enumerate.
struct BrokenBackend : daq::ftdi::Backend {
    // Reports a failure, which the listing must tell apart from a successful but empty table.
    daq::ftdi::FtStatus list(std::vector<daq::ftdi::DeviceInfoNode>&) override {
        return daq::ftdi::kIoError;
    }
    daq::ftdi::FtStatus open(std::string_view, std::unique_ptr<daq::ftdi::Device>&) override {
        return daq::ftdi::kDeviceNotFound;
    }
};

TEST_F(TtyTree, ListingFailsOnlyWhenEveryStepFails) {
    // D2XX fails in both calls below and D3XX is unsupported here, so the serial step decides: it
    // finds one port under `root` and fails on the missing directory.
    auto previous = daq::ftdi::install_backend(std::make_shared<BrokenBackend>());
    port("ttyUSB0");
    auto capture = LogCapture::install();
    auto some = daq::list_devices(root);
    auto none = daq::list_devices(root / "missing");
    capture->uninstall();
    // Restored by hand before the assertions; an early return would otherwise leave the broken
    // backend in place for later tests.
    daq::ftdi::install_backend(previous);

    ASSERT_TRUE(some);
    EXPECT_EQ(some->size(), 1u);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), ConnectionError::Kind::ListFailed);
    EXPECT_EQ(capture->error_in_span("list_serial_devices"), "failed to list devices");
    EXPECT_EQ(capture->error_in_span("list_d2xx_devices"), "failed to list devices");
}

TEST(D3xxConnection, IsRefusedOnThisPlatform) {
    asio::io_context io;
    auto capture = LogCapture::install();
    auto opened = run(io, daq::D3xxConnection::open("X1"));
    capture->uninstall();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), ConnectionError::Kind::OpenFailed);
    auto events = capture->events();
    // Must stop the test on a mismatch, since the events are indexed next.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "D3XX connections are only supported on Windows");
    EXPECT_EQ(events[0].span_name, "new");
    EXPECT_EQ(capture->error_in_span("new"), "failed to connect");
}

// One refusal is logged per attempt, so this counts the attempts.
int count_refusals(const LogCapture& capture) {
    int n = 0;
    for (const auto& event : capture.events())
        n += event.message == "D3XX connections are only supported on Windows";
    return n;
}

// Each pause is 30 ms longer than the last: 30, 60, 90 and so on up to 180 ms. An eighth attempt
// would fall at 840 ms, past the 800 ms limit, and with a 20 ms limit even the second, at 30 ms,
// comes too late.
TEST(D3xxConnection, RetriesWithGrowingPausesUntilTheLimit) {
    asio::io_context io;
    auto capture = LogCapture::install();
    auto start = std::chrono::steady_clock::now();
    auto opened = run(io, daq::D3xxConnection::open_with_timeout("X1", 800ms));
    // Taken before the second call, so that its time isn't included.
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto quick = run(io, daq::D3xxConnection::open_with_timeout("X1", 20ms));
    capture->uninstall();

    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), ConnectionError::Kind::OpenFailed);
    EXPECT_GE(elapsed, 800ms);
    EXPECT_LT(elapsed, 2s);
    EXPECT_EQ(capture->error_in_span("new_with_timeout"), "failed to connect");
    // 7 attempts for 800 ms (after 0, 30, 90, 180, 300, 450, 630 ms), then 1 for 20 ms.
    EXPECT_EQ(count_refusals(*capture), 7 + 1);
    ASSERT_FALSE(quick);
}

TEST(AsyncMutex, CoroutinesAndThreadsTakeTurns) {
    daq::AsyncMutex mutex;
    asio::io_context io;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // A nonzero previous count means another holder is still inside. The sleep widens the window
    // in which a broken lock would show.
    auto critical = [&] {
        if (inside.fetch_add(1) != 0)
            ++overlaps;
        std::this_thread::sleep_for(100us);
        inside.fetch_sub(1);
    };
    // These coroutines all run on the one thread that calls io.run(), and `critical` never
    // suspends, so an overlap can only arise against the separate thread.
    for (int i = 0; i < 20; ++i)
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // The guard dies at the end of each round, giving the other side a chance to take
                // the lock.
                for (int k = 0; k < 20; ++k) {
                    auto guard = co_await mutex.lock();
                    critical();
                }
            },
            asio::detached);
    std::thread thread([&] {
        for (int k = 0; k < 200; ++k) {
            auto guard = mutex.lock_blocking();
            critical();
        }
    });
    io.run();
    // The thread uses locals by reference and may outlast the coroutines, so it is joined before
    // the count is read.
    thread.join();
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
