// How fast can the connection reader take UDP datagrams from the board without losing any?
//
// A sender process blasts 1500-byte datagrams carrying sequence numbers over loopback at
// increasing rates. For each rate we count what arrives, once through the connection reader
// (socket -> board-bytes channel -> a consumer thread) and once through a bare recvmmsg loop
// on an identical socket, the reference. Printed: the highest rate each one takes with zero
// loss, and the ratio of the two.
#include "common/udp_segment.hpp"
#include "daq/connection/udp_connection.hpp"
#include "daq/util/channel.hpp"
#include "daq/util/task.hpp"
#include "daq/workers/connection_reader.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace cw = daq::workers::connection;

constexpr std::size_t kDatagramBytes = 1500;
constexpr std::size_t kHeaderBytes = cw::kUdpHeaderBytes;
constexpr std::size_t kPayloadBytes = kDatagramBytes - kHeaderBytes;
constexpr auto kTrialLength = 250ms;
constexpr std::size_t kMinDatagrams = 20'000;
constexpr int kSendBatch = 32;

// Sequence number sits right after the header, so it survives the header strip.
std::uint64_t sequence_of(const std::uint8_t* payload) {
    std::uint64_t sequence;
    std::memcpy(&sequence, payload, sizeof sequence);
    return sequence;
}

// Sends `size` bytes as datagrams of kDatagramBytes in one message (UDP_SEGMENT); false when
// the socket's buffer is full.
bool send_segmented(int fd, const udp::endpoint& target, std::uint8_t* bytes, std::size_t size) {
    iovec vector{bytes, size};
    common::UdpSegmentControl control{};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(target.data());
    message.msg_namelen = target.size();
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    common::request_segmentation(message, control, kDatagramBytes);
    return ::sendmsg(fd, &message, 0) == static_cast<ssize_t>(size);
}

// The sender process: `count` datagrams to `target` at `rate` per second, paced in batches.
// Reports the achieved rate through `report_fd`.
[[noreturn]] void run_sender(int fd, const udp::endpoint& target, double rate, std::size_t count,
                             int report_fd) {
    std::vector<std::uint8_t> buffers(kSendBatch * kDatagramBytes, 0xEE);
    std::vector<iovec> vectors(kSendBatch);
    std::vector<mmsghdr> messages(kSendBatch);
    for (int i = 0; i < kSendBatch; ++i) {
        vectors[i] = {buffers.data() + i * kDatagramBytes, kDatagramBytes};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(target.data());
        messages[i].msg_hdr.msg_namelen = target.size();
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    auto start = Clock::now();
    std::size_t sent = 0;
    while (sent < count) {
        auto due = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(sent / rate));
        // Sleep while well ahead of schedule, so the receivers get the processor; spin the
        // last stretch for precise pacing.
        while (Clock::now() < due) {
            if (due - Clock::now() > 200us)
                std::this_thread::sleep_for(100us);
        }
        int batch = static_cast<int>(std::min<std::size_t>(kSendBatch, count - sent));
        for (int i = 0; i < batch; ++i) {
            std::uint64_t sequence = sent + i;
            std::memcpy(buffers.data() + i * kDatagramBytes + kHeaderBytes, &sequence,
                        sizeof sequence);
        }
        if (batch == kSendBatch) {
            // One segmented message, as a board's NIC or the benchmark's board sender makes
            // them: the receiving kernel delivers it whole to a socket with UDP_GRO.
            if (send_segmented(fd, target, buffers.data(), batch * kDatagramBytes))
                sent += batch;
            continue;
        }
        int n = ::sendmmsg(fd, messages.data(), batch, 0);
        if (n > 0)
            sent += n;
    }
    double achieved = sent / std::chrono::duration<double>(Clock::now() - start).count();
    (void)!::write(report_fd, &achieved, sizeof achieved);
    _exit(0);
}

struct SenderRun {
    pid_t pid;
    int report_fd;
};

SenderRun start_sender(int fd, const udp::endpoint& target, double rate, std::size_t count) {
    int report[2];
    if (::pipe(report) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        run_sender(fd, target, rate, count, report[1]);
    }
    ::close(report[1]);
    return {pid, report[0]};
}

double finish_sender(const SenderRun& run) {
    double achieved = 0;
    (void)!::read(run.report_fd, &achieved, sizeof achieved);
    ::close(run.report_fd);
    ::waitpid(run.pid, nullptr, 0);
    return achieved;
}

// Processor time the calling thread has used.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// Processor time the whole process has used (the sender is a process of its own).
double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

struct TrialResult {
    std::size_t received = 0;
    double achieved = 0;     // the sender's actual rate
    double cpu_seconds = 0;  // processor time of the receiving threads
};

// Counts the datagrams that arrive in sequence; a gap means loss.
struct Tally {
    std::atomic<std::size_t> received{0};
    std::uint64_t expected = 0;

    void take(const std::uint8_t* payload) {
        if (sequence_of(payload) == expected)
            ++received;
        expected = sequence_of(payload) + 1;
    }
};

// The connection reader over a fresh socket, for one trial.
TrialResult trial_connection_reader(udp::socket& sender, double rate, std::size_t count,
                                    cw::UdpReceiveOptions options) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto socket = daq::bind_udp_socket(io.get_executor(),
                                       udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    (*socket)->connect(sender.local_endpoint());
    auto receiver = (*socket)->local_endpoint();
    auto [tx, rx] = daq::util::make_channel<daq::workers::BoardChunk>();
    auto [keep_alive_tx, keep_alive_rx] = daq::util::make_channel<cw::KeepAlive>();
    auto stats = daq::workers::make_pipeline_stats();
    auto reader =
        daq::util::spawn_task(io.get_executor(),
                              cw::run_reader_impl(daq::Connection(daq::UdpConnection(*socket)),
                                                  {tx, 1, stats, options}, keep_alive_rx),
                              "run_reader_impl");
    const double process_start = process_cpu_seconds();
    std::thread runtime([&] { io.run(); });

    Tally tally;
    std::thread consumer([&] {
        while (tally.received < count) {
            auto chunk = rx.receive_blocking(300ms);
            if (!chunk)
                break;
            // A chunk carries the payloads of the datagrams of one receive call, back to back.
            const auto& bytes = chunk->bytes;
            for (std::size_t at = 0; at + kPayloadBytes <= bytes.size(); at += kPayloadBytes)
                tally.take(bytes.data() + at);
            stats->release(bytes.size());
        }
    });
    auto run = start_sender(sender.native_handle(), receiver, rate, count);
    double achieved = finish_sender(run);
    consumer.join();
    reader.abort();
    work.reset();
    runtime.join();
    // The runtime, the reader's own thread when it has one and the consumer.
    return {tally.received.load(), achieved, process_cpu_seconds() - process_start};
}

// The reference: recvmmsg straight off an identical socket.
TrialResult trial_bare_recvmmsg(udp::socket& sender, double rate, std::size_t count) {
    std::atomic<double> cpu{0};
    asio::io_context io;
    auto socket = daq::bind_udp_socket(io.get_executor(),
                                       udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    (*socket)->connect(sender.local_endpoint());
    (*socket)->non_blocking(false);
    timeval timeout{0, 300'000};
    setsockopt((*socket)->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    auto receiver = (*socket)->local_endpoint();

    Tally tally;
    std::thread consumer([&] {
        double start = thread_cpu_seconds();
        constexpr int kBatch = 64;
        std::vector<std::uint8_t> buffers(kBatch * kDatagramBytes);
        std::vector<iovec> vectors(kBatch);
        std::vector<mmsghdr> messages(kBatch);
        for (int i = 0; i < kBatch; ++i) {
            vectors[i] = {buffers.data() + i * kDatagramBytes, kDatagramBytes};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        while (tally.received < count) {
            int n = ::recvmmsg((*socket)->native_handle(), messages.data(), kBatch, MSG_WAITFORONE,
                               nullptr);
            if (n <= 0)
                break;
            for (int i = 0; i < n; ++i)
                tally.take(buffers.data() + i * kDatagramBytes + kHeaderBytes);
        }
        cpu += thread_cpu_seconds() - start;
    });
    auto run = start_sender(sender.native_handle(), receiver, rate, count);
    double achieved = finish_sender(run);
    consumer.join();
    return {tally.received.load(), achieved, cpu.load()};
}

using Trial = TrialResult (*)(udp::socket&, double, std::size_t);

struct Ladder {
    const char* name;
    Trial trial;
    double best = 0;  // highest sent rate taken without loss, before the first loss
    bool stopped = false;
    double cpu_seconds = 0;  // over every lossless trial
    std::size_t datagrams = 0;

    // One rate; a rate counts when one of two tries loses nothing.
    void step(udp::socket& sender, double rate, std::size_t count) {
        if (stopped)
            return;
        TrialResult result;
        for (int attempt = 0; attempt < 2 && result.received != count; ++attempt)
            result = trial(sender, rate, count);
        bool lossless = result.received == count;
        fmt::print(
            "  {:<18} target {:>8.0f}/s  sent at {:>8.0f}/s  received {:>7}/{:<7} {:>5.2f} us "
            "CPU/datagram  {}\n",
            name, rate, result.achieved, result.received, count,
            1e6 * result.cpu_seconds / std::max<std::size_t>(result.received, 1),
            lossless ? "ok" : "LOSS");
        if (!lossless) {
            stopped = true;
            return;
        }
        best = std::max(best, result.achieved);
        cpu_seconds += result.cpu_seconds;
        datagrams += result.received;
    }

    double cpu_per_datagram() const { return datagrams ? cpu_seconds / datagrams : 0; }
};

}  // namespace

int main() {
    asio::io_context io;
    udp::socket sender(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int buffer = 4 * 1024 * 1024;
    setsockopt(sender.native_handle(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);

    std::vector<double> rates = {50e3,  100e3, 150e3, 200e3, 250e3,  300e3,  350e3,
                                 400e3, 500e3, 600e3, 800e3, 1000e3, 1300e3, 1700e3};
    fmt::print("UDP reader: {}-byte datagrams over loopback, {} ms per trial\n", kDatagramBytes,
               kTrialLength.count());
    // Both receivers take each rate in turn, so they see the same machine load.
    Ladder reader{"reader, GRO", [](udp::socket& sender, double rate, std::size_t count) {
                      return trial_connection_reader(sender, rate, count, {true, false});
                  }};
    Ladder plain{"reader, no GRO", [](udp::socket& sender, double rate, std::size_t count) {
                     return trial_connection_reader(sender, rate, count, {false, false});
                 }};
    Ladder threaded{"reader, GRO, thread", [](udp::socket& sender, double rate, std::size_t count) {
                        return trial_connection_reader(sender, rate, count, {true, true});
                    }};
    Ladder bare{"bare recvmmsg", trial_bare_recvmmsg};
    for (double rate : rates) {
        auto seconds = std::chrono::duration<double>(kTrialLength).count();
        auto count = std::max<std::size_t>(kMinDatagrams, static_cast<std::size_t>(rate * seconds));
        reader.step(sender, rate, count);
        plain.step(sender, rate, count);
        threaded.step(sender, rate, count);
        bare.step(sender, rate, count);
        if (reader.stopped && plain.stopped && threaded.stopped && bare.stopped)
            break;
    }
    auto mbps_of = [](double rate) { return rate * kDatagramBytes / 1e6; };
    const Ladder* ladders[] = {&reader, &plain, &threaded, &bare};
    fmt::print("\nhighest zero-loss rate (sent rate of the fastest lossless trial)\n");
    for (const Ladder* l : ladders)
        fmt::print("  {:<20} {:>8.0f} datagrams/s ({:.0f} MB/s){}\n", l->name, l->best,
                   mbps_of(l->best), l->stopped ? "" : "  (no loss: the sender was the limit)");
    // The receivers' own cost, which the sender's limit does not hide.
    fmt::print("\nreceiving CPU (all receiving threads, lossless trials)\n");
    for (const Ladder* l : ladders)
        fmt::print("  {:<20} {:.2f} us/datagram, {:.2f} s/GB, {:.0f} % of the bare receiver's\n",
                   l->name, 1e6 * l->cpu_per_datagram(),
                   l->cpu_per_datagram() / (kPayloadBytes / 1e9),
                   100.0 * l->cpu_per_datagram() / bare.cpu_per_datagram());
}
