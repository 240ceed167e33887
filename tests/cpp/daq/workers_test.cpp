#include "daq/workers/workers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "acq/storage/acquisition.hpp"
#include "daq/util/task.hpp"
#include "pipeline_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using daq::workers::BrokenInvariant;
using daq::workers::Workers;
using daq::workers::WorkersSettings;
using logging::Level;
using pipeline_support::Bytes;
using pipeline_support::concat;
using pipeline_support::filler;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Bytes kEventStop = {0xF1, 0xF2, 0xF3, 0xF4};
const Bytes kAnswerStop = {0xFA, 0xFB};

asio::ip::udp::endpoint loopback(unsigned short port = 0) {
    return {asio::ip::make_address("127.0.0.1"), port};
}

// Workers on a running runtime with a short request limit; `run` is a task of its own.
class WorkersTest : public ::testing::Test {
  protected:
    WorkersTest() {
        run_ = daq::util::spawn_task(runtime_.executor(), workers_->run(), "workers run");
    }
    ~WorkersTest() override {
        if (!run_.is_finished()) {
            run_.abort();
            EXPECT_TRUE(run_.wait_for(2s));
        }
        // The last handles go: a storager thread writes what is queued and is joined.
        workers_.reset();
        log_->uninstall();
    }

    std::shared_ptr<testing_support::LogCapture> log_ = testing_support::LogCapture::install();
    testing_support::TempDir dir_;
    pipeline_support::Runtime runtime_;
    // Requests give up after 2 s: selecting an output syncs files, which a busy disk can hold
    // up for longer than a shorter limit allows.
    std::optional<Workers> workers_{std::in_place, dir_.path(), WorkersSettings{{}, 2s}};
    daq::util::TaskHandle run_;
};

TEST_F(WorkersTest, StopEndsTheControllersAndRun) {
    EXPECT_FALSE(workers_->wait_until_stopped(0s));
    auto start = Clock::now();
    runtime_.sync(workers_->stop());
    EXPECT_LT(Clock::now() - start, 300ms);  // answered, not timed out
    EXPECT_TRUE(workers_->wait_until_stopped(0s));
    EXPECT_TRUE(run_.wait_for(2s));
    // Stopped for good: requests are accepted but never answered.
    EXPECT_THROW(runtime_.sync(workers_->storager().output()), BrokenInvariant);
    // A second stop has nobody to ask: it returns at once instead of waiting for no answer.
    start = Clock::now();
    EXPECT_NO_THROW(runtime_.sync(workers_->stop()));
    EXPECT_LT(Clock::now() - start, 300ms);
}

TEST_F(WorkersTest, AbortingRunEndsTheControllers) {
    run_.abort();
    EXPECT_TRUE(run_.wait_for(2s));
    EXPECT_THROW(runtime_.sync(workers_->storager().output()), BrokenInvariant);
}

TEST_F(WorkersTest, WriteCommandsGoToTheBoardInOrderAndFailWithoutConnection) {
    auto none = runtime_.sync(workers_->send_write_commands({Bytes{1}, Bytes{2}}));
    ASSERT_FALSE(none);
    EXPECT_TRUE(
        none.error().is(daq::workers::connection::ConnectionWorkerError::Kind::NoConnection));

    asio::io_context board_io;
    asio::ip::udp::socket board(board_io, loopback());
    ASSERT_TRUE(
        runtime_.sync(workers_->connection().connect_udp(board.local_endpoint(), loopback())));
    ASSERT_TRUE(
        runtime_.sync(workers_->send_write_commands({Bytes{1, 2}, Bytes{3}, Bytes{4, 5, 6}})));
    for (const Bytes& expected : {Bytes{1, 2}, Bytes{3}, Bytes{4, 5, 6}}) {
        std::uint8_t datagram[16];
        const std::size_t size = board.receive(asio::buffer(datagram));
        EXPECT_EQ(Bytes(datagram, datagram + size), expected);
    }
}

// The whole data path: a board on loopback UDP streams events and answers a register read; the
// events end up in the output acquisition, the answer with the read that asked for it.
TEST_F(WorkersTest, BoardBytesBecomeStoredEventsAndAnswers) {
    const fs::path run = dir_ / "run1";
    fs::create_directories(run);
    testing_support::write_file(run / "metadata.yml", "params: {}\n");

    asio::io_context board_io;
    asio::ip::udp::socket board(board_io, loopback());
    ASSERT_TRUE(
        runtime_.sync(workers_->connection().connect_udp(board.local_endpoint(), loopback())));
    auto connection = runtime_.sync(workers_->connection().connection());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(runtime_.sync(workers_->packager().set_configuration(
        daq::workers::packager::PackagerConfig{"kelvicv3", kEventStop, kAnswerStop})));
    ASSERT_TRUE(runtime_.sync(workers_->storager().set_output("run1")));

    // Each datagram starts with a 16-byte header that is not data; the second event is split
    // over two datagrams.
    const Bytes header(16, 0xEE);
    const std::vector<Bytes> events = {concat({filler(100), kEventStop}),
                                       concat({filler(200, 3), kEventStop})};
    asio::ip::udp::endpoint receiver;
    std::thread board_thread([&] {
        std::uint8_t command[64];
        const std::size_t size = board.receive_from(asio::buffer(command), receiver);
        ASSERT_GE(size, 4u);
        auto send = [&](const Bytes& data) {
            board.send_to(asio::buffer(concat({header, data})), receiver);
        };
        send(concat({events[0], Bytes(events[1].begin(), events[1].begin() + 50)}));
        send(Bytes(events[1].begin() + 50, events[1].end()));
        send(Bytes{0xAD, 0x00, 0x00, 0x00, command[2], command[3], 0x77, 0xFA, 0xFB});
    });
    auto answer = runtime_.sync(
        workers_->answers().read_with_timeout(*connection, Bytes{0xAD, 0x01, 0, 0}, 2s));
    board_thread.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[6], 0x77);

    ASSERT_TRUE(pipeline_support::wait_on_disk(
        run, [&] { return acq::Acquisition::open(run)->len().value_or(0) == 2; }));
    EXPECT_EQ(*acq::Acquisition::open(run)->get(0), events[0]);
    EXPECT_EQ(*acq::Acquisition::open(run)->get(1), events[1]);
    runtime_.sync(workers_->stop());
}

}  // namespace
