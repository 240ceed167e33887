#include "daq/workers/connection_reader.hpp"

#include "daq/util/buffer_pool.hpp"
#include "daq/workers/datagram_batch.hpp"
#include "daq/workers/fitted_bytes.hpp"
#include "logging/debug_form.hpp"
#include "logging/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <latch>
#include <memory>
#include <optional>
#include <thread>

namespace daq::workers::connection {

namespace asio = boost::asio;
using logging::Level;

namespace {

// What a reader logs when it ends on one of its stop signals.
constexpr std::string_view kOutputDropped = "Output channel dropped; aborting...";
constexpr std::string_view kDisconnectRequested = "Received disconnect request; aborting...";

// How long an idle reader waits before it checks its stop signals and reads again.
constexpr std::chrono::milliseconds kIdleWait{10};

using SharedSpan = std::shared_ptr<const logging::Span>;

// Sends the board's bytes on, counting them, and marks the stream where board data was lost.
// Bytes appended in a row go on as one chunk when flushed; a loss ends the chunk, so each chunk
// is a run of the stream without a hole. A read that would take the pipeline past its limit is
// refused whole (counted as Overload) and leaves a gap. Ending the forwarder sends what is
// pending and ends its stream.
class Forwarder {
  public:
    explicit Forwarder(ReaderOutput output) : output_(std::move(output)) {}
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;
    ~Forwarder() {
        (void)flush();
        (void)output_.from_board_tx.send({{}, output_.stream, gap_, true});
    }

    PipelineStats& stats() const { return *output_.stats; }
    const util::Sender<BoardChunk>& tx() const { return output_.from_board_tx; }

    // Board data was lost right here: the bytes before it go on as a chunk of their own.
    void lost() {
        (void)flush();
        gap_ = true;
    }

    // Adds bytes to the pending chunk, or refuses them when the pipeline holds too much.
    void append(std::span<const std::uint8_t> bytes) {
        if (!admit(bytes.size()))
            return;
        if (!pending()) {
            pending_ = util::BufferPool::board_bytes().take();
            pending_.reserve(std::max(bytes.size(), chunk_reserve_));
            pending_start_ = 0;
            pending_gap_ = std::exchange(gap_, false);
        }
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }

    // Adds bytes as above; when nothing is pending, their buffer becomes the pending chunk
    // without a copy, room and all.
    void append(util::OffsetBytes bytes) {
        if (!pending() && admit(bytes.size())) {
            pending_start_ = bytes.start();
            pending_ = std::move(bytes).release();
            pending_gap_ = std::exchange(gap_, false);
            return;
        }
        if (pending())
            append(bytes.span());
        util::BufferPool::board_bytes().give(std::move(bytes).release());
    }

    // Passes a loss not yet passed on at once, without waiting for more bytes: the package in
    // progress is discarded now rather than held until the board sends again.
    void pass_loss_on() {
        if (gap_ && !pending() && output_.from_board_tx.send({{}, output_.stream, true, false}))
            gap_ = false;
    }

    // Sends the pending chunk; false when the channel has no receiver left.
    bool flush() {
        if (!pending())
            return true;
        util::OffsetBytes bytes(std::exchange(pending_, {}), std::exchange(pending_start_, 0));
        BoardChunk chunk{fitted(std::move(bytes), *output_.stats), output_.stream, pending_gap_};
        const std::size_t size = chunk.bytes.size();
        if (output_.from_board_tx.send(std::move(chunk)))
            return true;
        output_.stats->release(size);
        return false;
    }

    // False when the channel has no receiver left.
    bool forward(std::span<const std::uint8_t> bytes) {
        append(bytes);
        return flush();
    }

    // What a pending chunk reserves at its start: room for the reads at hand, so it grows no more.
    void reserve_per_chunk(std::size_t bytes) { chunk_reserve_ = bytes; }

  private:
    bool pending() const { return pending_.size() > pending_start_; }

    // Counts bytes received; false when they are refused because the pipeline holds too much.
    bool admit(std::size_t size) {
        PipelineStats& stats = *output_.stats;
        stats.add(stats.bytes_received, size);
        if (stats.admit(size))
            return true;
        stats.drop_bytes(ByteDrop::Overload, size);
        lost();
        return false;
    }

    ReaderOutput output_;
    BoardBytes pending_;  // the bytes of the chunk not sent yet, from pending_start_ on
    std::size_t pending_start_ = 0;
    bool pending_gap_ = false;  // board data was lost before them
    std::size_t chunk_reserve_ = 0;
    bool gap_ = false;
};

// Turns the socket's running count of dropped datagrams into gaps at the right place.
class KernelDrops {
  public:
    explicit KernelDrops(Forwarder& forwarder) : forwarder_(forwarder) {}

    // Datagrams dropped since the last one seen lie before the datagram that reports them. A
    // count older than one already seen (a datagram queued before drops that were asked of the
    // socket) tells nothing new.
    bool seen(std::optional<std::uint32_t> count) {
        if (!tells_new(count))
            return false;
        forwarder_.stats().add(forwarder_.stats().datagrams_dropped_by_kernel, *count - last_);
        last_ = *count;
        forwarder_.lost();
        return true;
    }

    // Whether the count reports drops not seen yet.
    bool tells_new(std::optional<std::uint32_t> count) const {
        const std::uint32_t dropped = count ? *count - last_ : 0;  // the count wraps around
        return dropped != 0 && static_cast<std::int32_t>(dropped) > 0;
    }

    // Datagrams dropped after the last one received, asked of the socket: when it has nothing
    // queued (drops at the end of a burst are reported by no datagram until the board sends
    // again) and when the reader ends. True when there were new ones.
    bool after_last(int fd) {
        std::array<std::uint32_t, SK_MEMINFO_VARS> meminfo{};
        socklen_t length = sizeof meminfo;
        if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo.data(), &length) != 0 ||
            length <= SK_MEMINFO_DROPS * sizeof(std::uint32_t))
            return false;
        return seen(meminfo[SK_MEMINFO_DROPS]);
    }

  private:
    Forwarder& forwarder_;
    std::uint32_t last_ = 0;
};

// Counts datagrams [from, count) of a batch that go no further because the reader ends: the
// board sent them after its stream stopped being taken.
template <typename Batch>
void count_unforwarded(const Batch& batch, int from, int count, Forwarder& forwarder,
                       KernelDrops& drops) {
    PipelineStats& stats = forwarder.stats();
    for (int i = from; i < count; ++i) {
        drops.seen(batch.drops(i));
        const std::size_t size = batch.data(i).size();
        if (size == 0)
            continue;
        stats.add(stats.datagrams_received);
        stats.add(stats.bytes_received, size);
        stats.drop_bytes(ByteDrop::Unterminated, size);
        forwarder.lost();
    }
}

// Whether a batch goes on as it is, one run of data: every datagram carries data, none was cut
// and none reports datagrams the kernel dropped before it.
template <typename Batch>
bool goes_on_whole(const Batch& batch, int count, const KernelDrops& drops) {
    for (int i = 0; i < count; ++i)
        if (batch.size(i) <= kUdpHeaderBytes || batch.truncated(i) ||
            drops.tells_new(batch.drops(i)))
            return false;
    return true;
}

bool flush(Forwarder& forwarder, const logging::Span& span) {
    if (forwarder.flush())
        return true;
    log_in(span, Level::Debug, "{}", kOutputDropped);
    return false;
}

// Forwards a batch of datagrams without their headers, as one chunk split only where board data
// was lost; false when the reader must end. A batch taken after the connection was replaced is
// dropped, so no byte of an old connection follows the new one's on the channel.
template <typename Batch>
bool forward_batch(Batch& batch, int count, Forwarder& forwarder, KernelDrops& drops,
                   const util::Receiver<KeepAlive>& keep_alive, const logging::Span& span) {
    if (keep_alive.is_disconnected()) {
        log_in(span, Level::Debug, "{}", kDisconnectRequested);
        count_unforwarded(batch, 0, count, forwarder, drops);
        return false;
    }
    PipelineStats& stats = forwarder.stats();
    if (goes_on_whole(batch, count, drops)) {
        stats.add(stats.datagrams_received, static_cast<std::uint64_t>(count));
        forwarder.append(batch.take_data(count));
        return flush(forwarder, span);
    }
    for (int i = 0; i < count; ++i) {
        drops.seen(batch.drops(i));
        const std::size_t size = batch.size(i);
        if (size <= kUdpHeaderBytes) {
            if (size == 0)
                log_in(span, Level::Error, "Error receiving data from the socket; aborting...");
            else
                log_in(span, Level::Error,
                       "Return package is malformed, check IP address and/or firmware.");
            count_unforwarded(batch, i + 1, count, forwarder, drops);
            return false;
        }
        stats.add(stats.datagrams_received);
        forwarder.append(batch.data(i));
        if (batch.truncated(i)) {
            stats.add(stats.datagrams_truncated);
            forwarder.lost();
        }
    }
    return flush(forwarder, span);
}

// Asks the kernel to report, with each datagram, how many it dropped for a full buffer.
void report_kernel_drops(int fd) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

// Which stop signal a blocking reader sees, as the text it logs; none while it goes on.
std::optional<std::string_view> stop_seen(const util::Sender<BoardChunk>& tx,
                                          const util::Receiver<KeepAlive>& keep_alive) {
    if (tx.is_disconnected())
        return kOutputDropped;
    if (keep_alive.is_disconnected())
        return kDisconnectRequested;
    return std::nullopt;
}

// Reads the board's socket in batches of `Batch`, for the reader's task or its own thread.
// However the reader ends, what the board sent after its last datagram is counted: the
// datagrams still queued in the socket, which go with the connection, and the drops.
template <typename Batch>
class UdpReceiver {
  public:
    enum class Step { Forwarded, Drained, End };

    UdpReceiver(int fd, ReaderOutput output, const util::Receiver<KeepAlive>& keep_alive,
                const logging::Span& span)
        : fd_(fd),
          batch_(std::make_unique<Batch>()),
          forwarder_(std::move(output)),
          drops_(forwarder_),
          keep_alive_(keep_alive),
          span_(span) {
        report_kernel_drops(fd_);
    }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;
    ~UdpReceiver() {
        for (int count; (count = batch_->receive(fd_)) > 0;)
            count_unforwarded(*batch_, 0, count, forwarder_, drops_);
        (void)drops_.after_last(fd_);
    }

    // One receive call. Drained: nothing was waiting, and a loss the socket reported meanwhile
    // has been passed on; End: the reader must end (logged).
    Step step() {
        const int count = batch_->receive(fd_);
        // A command the board's port refused earlier is reported by the next receive; the socket
        // is still sound, so that report must not end the data stream.
        if (count < 0 && (errno == EINTR || errno == ECONNREFUSED))
            return Step::Forwarded;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            (void)drops_.after_last(fd_);
            forwarder_.pass_loss_on();
            return Step::Drained;
        }
        if (count < 0) {
            log_receive_error(std::error_code(errno, std::system_category()));
            return Step::End;
        }
        forwarder_.reserve_per_chunk(static_cast<std::size_t>(count) * kSlotBytes);
        return forward_batch(*batch_, count, forwarder_, drops_, keep_alive_, span_)
                   ? Step::Forwarded
                   : Step::End;
    }

    void log_receive_error(std::error_code error) const {
        log_in(span_, Level::Error, "Error receiving data from the socket; aborting. Error: {}",
               logging::debug_os_error(error));
    }

    const util::Sender<BoardChunk>& tx() const { return forwarder_.tx(); }

  private:
    int fd_;
    std::unique_ptr<Batch> batch_;
    Forwarder forwarder_;
    KernelDrops drops_;
    const util::Receiver<KeepAlive>& keep_alive_;
    const logging::Span& span_;
};

// The reader on its task: it waits for the socket on the runtime and lets the other tasks run
// after each batch. An abort of the task ends it at its next wait.
template <typename Batch>
asio::awaitable<void> udp_task_loop(UdpSocket& socket, ReaderOutput output,
                                    const util::Receiver<KeepAlive>& keep_alive,
                                    const logging::Span& span) {
    UdpReceiver<Batch> receiver(socket.native_handle(), std::move(output), keep_alive, span);
    for (;;) {
        switch (receiver.step()) {
            case UdpReceiver<Batch>::Step::End:
                co_return;
            case UdpReceiver<Batch>::Step::Forwarded:
                // A socket that never runs dry must not keep the package worker and the other
                // tasks of the runtime from running.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                break;
            case UdpReceiver<Batch>::Step::Drained: {
                auto [error] = co_await socket.async_wait(UdpSocket::wait_read,
                                                          asio::as_tuple(asio::use_awaitable));
                if (error == asio::error::operation_aborted)
                    co_return;  // the task was aborted
                if (error) {
                    receiver.log_receive_error(error);
                    co_return;
                }
                break;
            }
        }
    }
}

// The reader on a thread of its own: it sleeps in the kernel until datagrams come, shares no
// runtime thread with the package worker or HTTP, and looks at its stop signals while the
// socket is idle (at least every kIdleWait) and before each batch goes on; `abandoned` (its
// task has ended) before every receive.
template <typename Batch>
void udp_thread_loop(int fd, ReaderOutput output, const util::Receiver<KeepAlive>& keep_alive,
                     const std::atomic<bool>& abandoned, const logging::Span& span) {
    UdpReceiver<Batch> receiver(fd, std::move(output), keep_alive, span);
    while (!abandoned.load(std::memory_order_relaxed)) {
        const auto step = receiver.step();
        if (step == UdpReceiver<Batch>::Step::End)
            return;
        if (step == UdpReceiver<Batch>::Step::Forwarded)
            continue;
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(kIdleWait.count())) < 0 && errno != EINTR) {
            receiver.log_receive_error(std::error_code(errno, std::system_category()));
            return;
        }
        if (auto stop = stop_seen(receiver.tx(), keep_alive)) {
            log_in(span, Level::Debug, "{}", *stop);
            return;
        }
    }
}

// The loop shared by the blocking kinds. `read` makes one read call (holding the device mutex
// only for that call). The stop signals are checked before bytes are forwarded as well as
// after, so bytes read after the connection was dropped never reach the channel; the loop logs
// the signal it saw.
template <typename Read, typename Idle>
void blocking_loop(Read read, Idle idle, bool check_first, ReaderOutput output,
                   const util::Receiver<KeepAlive>& keep_alive, const logging::Span& span) {
    Forwarder forwarder(std::move(output));
    const util::Sender<BoardChunk>& tx = forwarder.tx();
    BoardBytes buffer(kBlockingReadBufferBytes, 0);
    std::optional<std::string_view> stop;
    while (!stop) {
        if (check_first && (stop = stop_seen(tx, keep_alive)))
            break;
        auto n = read(std::span<std::uint8_t>(buffer));
        bool got = n && *n > 0;
        if (got && (stop = stop_seen(tx, keep_alive)))
            break;
        if (got && !forwarder.forward(std::span<const std::uint8_t>(buffer).first(*n))) {
            stop = kOutputDropped;
            break;
        }
        if (!check_first)
            stop = stop_seen(tx, keep_alive);
        if (!stop && !got)
            idle();
    }
    log_in(span, Level::Debug, "{}", *stop);
}

void serial_loop(SerialConnection serial, ReaderOutput output,
                 const util::Receiver<KeepAlive>& keep_alive, const logging::Span& span) {
    // An idle port is watched without the device mutex instead of being polled in a spin.
    blocking_loop([&](std::span<std::uint8_t> buffer) { return serial.read_blocking(buffer); },
                  [&] { serial.wait_readable(kIdleWait); }, false, std::move(output), keep_alive,
                  span);
}

void d2xx_loop(D2xxConnection d2xx, ReaderOutput output,
               const util::Receiver<KeepAlive>& keep_alive, const logging::Span& span) {
    // Each read returns within the device's read timeout, so no idle wait is needed.
    blocking_loop([&](std::span<std::uint8_t> buffer) { return d2xx.read_blocking(buffer); }, [] {},
                  false, std::move(output), keep_alive, span);
}

void d3xx_loop(D3xxConnection d3xx, ReaderOutput output,
               const util::Receiver<KeepAlive>& keep_alive, const logging::Span& span) {
    // A failed pipe read returns at once; pause before the next one rather than spin.
    blocking_loop([&](std::span<std::uint8_t> buffer) { return d3xx.read_blocking(buffer); },
                  [] { std::this_thread::sleep_for(kIdleWait); }, true, std::move(output),
                  keep_alive, span);
}

// Joins the reader thread when the task's frame goes, whether the task resumed or its frame was
// dropped with the runtime: by then the loop has returned and handed back its completion. A
// frame dropped on the thread itself (a completion refused by a runtime that is gone) detaches.
struct JoinOnExit {
    std::thread& thread;
    ~JoinOnExit() {
        if (!thread.joinable())
            return;
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
};

// Runs `loop` on a thread the task owns and resumes the task when it returns. Aborting the task
// does not stop the thread; the loop's own stop signals do, and the task waits for them.
template <typename Loop>
asio::awaitable<void> run_on_own_thread(Loop loop) {
    std::thread thread;
    JoinOnExit join{thread};
    auto initiate = [&thread, loop = std::move(loop)](auto handler) mutable {
        // The runtime keeps running until the thread has handed back its completion.
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        // The task may resume (and join) only once `thread` holds the thread.
        auto assigned = std::make_shared<std::latch>(1);
        thread = std::thread(
            [loop = std::move(loop), handler = std::move(handler), work, assigned]() mutable {
                loop();
                assigned->wait();
                asio::post(work, std::move(handler));
            });
        assigned->count_down();
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate),
                                                                         asio::use_awaitable);
}

// Runs `loop` on a thread that touches nothing of the runtime, so that it may end after the
// runtime is gone; the task looks every kIdleWait whether the loop has returned. When the task
// ends first (aborted, or dropped with the runtime) the loop is told so through the flag it is
// given, and the thread is joined: the loop looks at the flag at least every kIdleWait.
template <typename Loop>
asio::awaitable<void> run_on_watched_thread(Loop loop) {
    std::atomic<bool> returned{false};
    std::atomic<bool> abandoned{false};
    struct TellAndJoin {
        std::thread thread;
        std::atomic<bool>& abandoned;
        ~TellAndJoin() {
            abandoned.store(true, std::memory_order_relaxed);
            thread.join();
        }
    } join{std::thread([&, loop = std::move(loop)]() mutable {
               loop(abandoned);
               returned.store(true, std::memory_order_release);
           }),
           abandoned};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!returned.load(std::memory_order_acquire)) {
        timer.expires_after(kIdleWait);
        auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;  // the task was aborted
    }
}

// The UDP reader, with coalesced runs where the kernel has them and asked for, on its task or on
// a thread of its own.
template <typename Batch>
asio::awaitable<void> udp_reader(const Connection& connection, ReaderOutput output,
                                 const util::Receiver<KeepAlive>& keep_alive,
                                 const SharedSpan& span) {
    const UdpConnection& udp = *connection.get_if<UdpConnection>();
    if (!output.udp.own_thread) {
        co_await udp_task_loop<Batch>(*udp.socket(), std::move(output), keep_alive, *span);
        co_return;
    }
    // The thread reads a descriptor of its own for the socket and holds no part of the runtime's
    // socket object, which must not outlive the runtime: the thread may end after it.
    const int fd = ::dup(udp.socket()->native_handle());
    if (fd < 0) {
        log_in(*span, Level::Error, "Error receiving data from the socket; aborting. Error: {}",
               logging::debug_os_error(std::error_code(errno, std::system_category())));
        co_return;
    }
    auto loop = [fd, output = std::move(output), keep_alive,
                 span](const std::atomic<bool>& abandoned) mutable {
        udp_thread_loop<Batch>(fd, std::move(output), keep_alive, abandoned, *span);
        ::close(fd);
    };
    co_await run_on_watched_thread(std::move(loop));
}

}  // namespace

asio::awaitable<void> run_reader_impl(Connection connection, ReaderOutput output,
                                      util::Receiver<KeepAlive> keep_alive) {
    // Shared with the reader thread, which may outlive an aborted task's wait.
    SharedSpan span = std::make_shared<const logging::Span>(
        kConnectionTarget, "run_reader_impl",
        std::vector<logging::Field>{{"connection", connection.debug()},
                                    {"from_board_tx", logging::debug_opaque("Sender")},
                                    {"keep_alive", logging::debug_opaque("Receiver")}},
        nullptr, false);
    log_in(*span, Level::Debug, "Running connection reader");

    if (auto* udp = connection.get_if<UdpConnection>()) {
        if (output.udp.coalesce && enable_gro(udp->socket()->native_handle()))
            co_await udp_reader<GroBatch>(connection, std::move(output), keep_alive, span);
        else
            co_await udp_reader<DatagramBatch>(connection, std::move(output), keep_alive, span);
        co_return;
    }
    auto blocking = [connection, output = std::move(output), keep_alive, span]() mutable {
        if (auto* serial = connection.get_if<SerialConnection>())
            serial_loop(*serial, std::move(output), keep_alive, *span);
        else if (auto* d2xx = connection.get_if<D2xxConnection>())
            d2xx_loop(*d2xx, std::move(output), keep_alive, *span);
        else
            d3xx_loop(*connection.get_if<D3xxConnection>(), std::move(output), keep_alive, *span);
    };
    co_await run_on_own_thread(std::move(blocking));
}

}  // namespace daq::workers::connection
