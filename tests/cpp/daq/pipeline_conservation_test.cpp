// The whole pipeline over a real UDP socket on loopback: a test board streams sequence-stamped
// events; whatever the board sent is either stored intact or counted where it was lost.
#include "daq/workers/workers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <numeric>
#include <optional>
#include <thread>

#include "daq/util/task.hpp"
#include "pipeline_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::udp;
using daq::workers::ByteDrop;
using daq::workers::PipelineCounts;
using daq::workers::Workers;
using daq::workers::WorkersSettings;
using daq::workers::packager::PackagerConfig;
using logging::Level;
using pipeline_support::Bytes;
using pipeline_support::concat;
using pipeline_support::filler;
using namespace std::chrono_literals;

#ifdef __SANITIZE_ADDRESS__
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

const Bytes kEventStop = {0xF1, 0xF2, 0xF3, 0xF4};
const Bytes kAnswerStop = {0xFA, 0xFB};
constexpr std::size_t kHeader = 16;
constexpr std::size_t kPayload = 1024;  // board bytes per datagram

// Event n: its number in 7-bit groups, then filler of a length that depends on n; no byte
// before the stop word reaches 0x80, so the stop words occur nowhere else.
Bytes event(std::uint32_t n) {
    Bytes bytes;
    for (int shift = 28; shift >= 0; shift -= 7)
        bytes.push_back(static_cast<std::uint8_t>((n >> shift) & 0x7F));
    return concat({bytes, filler(100 + (n * 37) % 1500, static_cast<std::uint8_t>(n)), kEventStop});
}

Bytes events_from(std::uint32_t first, std::uint32_t count) {
    Bytes stream;
    for (std::uint32_t n = first; n < first + count; ++n) {
        const Bytes e = event(n);
        stream.insert(stream.end(), e.begin(), e.end());
    }
    return stream;
}

std::uint32_t number_of(const Bytes& stored) {
    std::uint32_t n = 0;
    for (int i = 0; i < 5 && i < static_cast<int>(stored.size()); ++i)
        n = n << 7 | stored[i];
    return n;
}

std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::uint64_t total(const auto& counters) {
    return std::accumulate(counters.begin(), counters.end(), std::uint64_t{0});
}

// The test board: a UDP socket that streams a byte stream in datagrams behind a 16-byte header.
class TestBoard {
  public:
    TestBoard() : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

    udp::endpoint endpoint() const { return socket_.local_endpoint(); }

    // Sends `stream` in datagrams of kPayload bytes; `pause_every` datagrams it sleeps 1 ms
    // (0: never). Gives the number of datagrams sent.
    std::uint64_t stream(const Bytes& stream, const udp::endpoint& receiver,
                         std::size_t pause_every) {
        std::uint64_t sent = 0;
        Bytes datagram(kHeader + kPayload, 0xEE);
        for (std::size_t at = 0; at < stream.size(); at += kPayload) {
            const std::size_t size = std::min(kPayload, stream.size() - at);
            std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), size,
                        datagram.begin() + kHeader);
            socket_.send_to(asio::buffer(datagram.data(), kHeader + size), receiver);
            ++sent;
            if (pause_every != 0 && sent % pause_every == 0)
                std::this_thread::sleep_for(1ms);
        }
        return sent;
    }

  private:
    asio::io_context io_;
    udp::socket socket_;
};

// Workers on a running runtime, connected to a test board over loopback, recording into "run"
// once `record` is called.
class PipelineTest : public ::testing::Test {
  protected:
    explicit PipelineTest(WorkersSettings settings = {}) : workers_(dir_.path(), settings) {
        run_ = daq::util::spawn_task(runtime_.executor(), workers_.run(), "workers run");
        fs::create_directories(dir_ / "run");
        testing_support::write_file(dir_ / "run" / "metadata.yml", "params: {}\n");
        auto connecting = workers_.connection().connect_udp(
            board_.endpoint(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        EXPECT_TRUE(runtime_.sync(std::move(connecting)));
        auto connection = runtime_.sync(workers_.connection().connection());
        udp_ = *connection->get_if<daq::UdpConnection>();
        receiver_ = udp_->socket()->local_endpoint();
    }
    ~PipelineTest() override {
        // A test that stopped a worker itself ends the rest by aborting their run.
        if (stopped_a_worker_)
            run_.abort();
        else
            (void)runtime_.sync(workers_.stop());
        EXPECT_TRUE(run_.wait_for(2s));
        log_->uninstall();
    }

    void set_format() {
        auto configuring = workers_.packager().set_configuration(
            PackagerConfig{"kelvicv3", kEventStop, kAnswerStop});
        ASSERT_TRUE(runtime_.sync(std::move(configuring)));
    }
    void set_output(std::optional<std::string> name) {
        ASSERT_TRUE(runtime_.sync(workers_.storager().set_output(std::move(name))));
    }
    void shrink_receive_buffer(int bytes) {
        ::setsockopt(udp_->socket()->native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    // Waits until nothing has arrived for a while and the pipeline holds nothing (or, while the
    // stream is open, at most the package in progress).
    void wait_until_idle(bool stream_open = false) {
        std::uint64_t received = ~std::uint64_t{0};
        for (int i = 0; i < 200; ++i) {
            const std::uint64_t now = workers_.stats().bytes_received.load();
            if (now == received && (stream_open || workers_.stats().bytes_in_flight.load() == 0))
                return;
            received = now;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the pipeline did not drain";
    }
    // Once the board's stream has arrived, ends the connection (a partial package counts as
    // unterminated; drops after the last datagram are asked of the socket) and closes the
    // output.
    void finish() {
        wait_until_idle(true);
        auto disconnecting = workers_.connection().request(daq::workers::connection::Disconnect{});
        ASSERT_TRUE(runtime_.sync(std::move(disconnecting)));
        wait_until_idle();
        set_output(std::nullopt);
    }

    std::vector<Bytes> stored() const {
        auto acquisition = *acq::Acquisition::open(dir_ / "run");
        std::vector<Bytes> events;
        for (std::uint64_t i = 0; i < acquisition.len().value_or(0); ++i)
            events.push_back(*acquisition.get(i));
        return events;
    }

    std::shared_ptr<testing_support::LogCapture> log_ = testing_support::LogCapture::install();
    testing_support::TempDir dir_;
    pipeline_support::Runtime runtime_;
    TestBoard board_;
    Workers workers_;
    daq::util::TaskHandle run_;
    std::optional<daq::UdpConnection> udp_;
    udp::endpoint receiver_;
    bool stopped_a_worker_ = false;
};

// What a recording of `count` events gives: every stored event intact and in order, every
// missing one in a run of missing events next to a counted gap (a gap costs the package in
// progress and those lost with it: one run at most), the kernel's drops counted datagram by
// datagram, and every board byte received either stored or dropped with a reason.
struct Recording {
    std::uint32_t count;
    std::size_t pause_every;  // datagrams between 1 ms pauses of the board; 0 for none
    int receive_buffer;       // bytes; 0 keeps the reader's own
    bool expect_losses;
};

class ConservationTest : public PipelineTest, public ::testing::WithParamInterface<Recording> {};

TEST_P(ConservationTest, EveryEventIsStoredIntactOrCountedWhereItWasLost) {
    const Recording recording = GetParam();
    if (recording.receive_buffer != 0)
        shrink_receive_buffer(recording.receive_buffer);
    set_format();
    set_output("run");
    const Bytes stream = events_from(0, recording.count);
    // Where losses are the point, the reader is held while the board streams, so the kernel's
    // small receive buffer overflows however fast the machine is.
    std::optional<std::promise<void>> hold;
    if (recording.expect_losses)
        hold = runtime_.hold_threads();
    const std::uint64_t datagrams = board_.stream(stream, receiver_, recording.pause_every);
    if (hold)
        hold->set_value();
    finish();

    const PipelineCounts counts = workers_.stats().snapshot();
    const std::vector<Bytes> events = stored();
    std::size_t runs = 0;
    std::uint32_t expected = 0;
    std::uint64_t stored_bytes = 0;
    for (const Bytes& e : events) {
        const std::uint32_t n = number_of(e);
        ASSERT_EQ(e, event(n)) << "a corrupted event after event " << expected;
        ASSERT_GE(n, expected) << "out of order";
        runs += n != expected;
        expected = n + 1;
        stored_bytes += e.size();
    }
    runs += expected != recording.count;
    const std::uint64_t missing = recording.count - events.size();

    EXPECT_EQ(counts.datagrams_received + counts.datagrams_dropped_by_kernel, datagrams);
    EXPECT_EQ(counts.bytes_received, stored_bytes + total(counts.bytes_dropped));
    EXPECT_LE(runs, counts.stream_gaps) << missing << " events missing";
    EXPECT_EQ(total(counts.events_dropped), 0u);
    if (counts.stream_gaps == 0 && total(counts.bytes_dropped) == 0) {
        EXPECT_EQ(missing, 0u);
    }
    if (recording.expect_losses) {
        EXPECT_GT(counts.datagrams_dropped_by_kernel, 0u);
        EXPECT_GT(missing, 0u);
        // The closing summary names the kernel's drops.
        const std::string drops =
            fmt::format("{} datagrams dropped by the kernel", counts.datagrams_dropped_by_kernel);
        const auto logged = log_->events();
        EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const auto& e) {
            return e.level == Level::Info && e.message.find(drops) != std::string::npos;
        }));
    } else {
        EXPECT_EQ(counts.datagrams_dropped_by_kernel, 0u);
        EXPECT_EQ(total(counts.bytes_dropped), 0u);
        EXPECT_EQ(missing, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, ConservationTest,
    ::testing::Values(
        // A board streaming into a 16 KiB receive buffer while the reader is held.
        Recording{20000, 0, 16 * 1024, true},
        // A paced board and the reader's own large buffer: nothing lost, nothing counted.
        Recording{3000, 5, 0, false}));

// Board bytes with nowhere to go are dropped as they arrive: the process does not grow
// however long the board streams, without a data format or without an output.
TEST_F(PipelineTest, MemoryStaysFlatWhileStreamingWithNowhereToGo) {
    const Bytes chunk = events_from(0, 2000);  // about 1.7 MB
    for (bool format : {false, true}) {
        SCOPED_TRACE(format ? "data format, no output" : "no data format");
        if (format)
            set_format();
        (void)board_.stream(chunk, receiver_, 0);  // warms the allocator up
        wait_until_idle();
        const std::uint64_t start = resident_bytes();
        std::uint64_t highest = start;
        for (int round = 0; round < 50; ++round) {  // about 85 MB
            (void)board_.stream(chunk, receiver_, 50);
            highest = std::max(highest, resident_bytes());
        }
        wait_until_idle();
        if (!kAddressSanitizer) {  // its quarantine holds freed memory on purpose
            EXPECT_LT(highest - start, 32u << 20)
                << "resident memory grew by " << (highest - start);
        }
        EXPECT_GT(
            workers_.stats().bytes_dropped[std::to_underlying(ByteDrop::NoDestination)].load(),
            40u << 20);
    }
}

// A stage that stops taking bytes leaves them in flight up to the limit; beyond it, the reader
// refuses whole datagrams and counts them.
class BoundedPipelineTest : public PipelineTest {
  protected:
    BoundedPipelineTest() : PipelineTest(WorkersSettings{{}, 1s, 1 << 20}) {}
};

TEST_F(BoundedPipelineTest, BytesBeyondTheLimitAreRefusedAtTheReader) {
    ASSERT_TRUE(runtime_.sync(workers_.packager().stop()));  // nothing takes the board bytes
    stopped_a_worker_ = true;
    Bytes stream(8 << 20, 0x11);
    (void)board_.stream(stream, receiver_, 20);
    std::this_thread::sleep_for(100ms);
    const auto& stats = workers_.stats();
    EXPECT_LE(stats.bytes_in_flight.load(), 1u << 20);
    EXPECT_GT(stats.bytes_dropped[std::to_underlying(ByteDrop::Overload)].load(), 6u << 20);
    EXPECT_EQ(stats.bytes_received.load(),
              stats.bytes_in_flight.load() +
                  stats.bytes_dropped[std::to_underlying(ByteDrop::Overload)].load());
}

}  // namespace
