#include "daq/workers/connection_reader.hpp"

#include "daq/connection/log_helpers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <latch>
#include <memory>
#include <thread>

namespace daq::workers::connection {

namespace asio = boost::asio;
using logging::Level;

namespace {

// Datagrams taken from the socket per system call.
constexpr int kUdpBatch = 64;
// How long an idle reader waits before it checks its stop signals and reads again.
constexpr std::chrono::milliseconds kIdleWait{10};

using SharedSpan = std::shared_ptr<const logging::Span>;

// Receives datagrams in batches into `kUdpBatch` buffers of the read-buffer size.
class DatagramBatch {
  public:
    DatagramBatch() : buffers_(kUdpBatch * kUdpReadBufferBytes, 0) {
        for (int i = 0; i < kUdpBatch; ++i) {
            vectors_[i] = {buffers_.data() + i * kUdpReadBufferBytes, kUdpReadBufferBytes};
            messages_[i] = {};
            messages_[i].msg_hdr.msg_iov = &vectors_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
        }
    }

    // Datagrams now waiting (a longer one is cut to the buffer), or -1 with errno.
    int receive(int fd) {
        return ::recvmmsg(fd, messages_.data(), kUdpBatch, MSG_DONTWAIT, nullptr);
    }

    std::span<const std::uint8_t> datagram(int i) const {
        return {buffers_.data() + i * kUdpReadBufferBytes, messages_[i].msg_len};
    }

  private:
    std::vector<std::uint8_t> buffers_;
    std::array<iovec, kUdpBatch> vectors_{};
    std::array<mmsghdr, kUdpBatch> messages_{};
};

// Forwards one datagram without its header; false when the reader must end. A datagram taken
// after the connection was replaced is dropped, so no byte of an old connection follows the
// new one's on the channel.
bool forward_datagram(std::span<const std::uint8_t> datagram, const util::Sender<BoardBytes>& tx,
                      const util::Receiver<KeepAlive>& keep_alive, const logging::Span& span) {
    if (datagram.empty()) {
        log_in(span, Level::Error, "Error receiving data from the socket; aborting...");
        return false;
    }
    if (datagram.size() <= kUdpHeaderBytes) {
        log_in(span, Level::Error,
               "Return package is malformed, check IP address and/or firmware.");
        return false;
    }
    if (keep_alive.is_disconnected()) {
        log_in(span, Level::Debug, "Received disconnect request; aborting...");
        return false;
    }
    if (!tx.send(BoardBytes(datagram.begin() + kUdpHeaderBytes, datagram.end()))) {
        log_in(span, Level::Debug, "Output channel dropped; aborting...");
        return false;
    }
    return true;
}

asio::awaitable<void> udp_loop(const UdpConnection& udp, const util::Sender<BoardBytes>& tx,
                               const util::Receiver<KeepAlive>& keep_alive,
                               const logging::Span& span) {
    auto batch = std::make_unique<DatagramBatch>();
    auto& socket = *udp.socket();
    for (;;) {
        int count = batch->receive(socket.native_handle());
        // A command the board's port refused earlier is reported by the next receive; the socket
        // is still sound, so that report must not end the data stream.
        if (count < 0 && (errno == EINTR || errno == ECONNREFUSED))
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto [error] = co_await socket.async_wait(UdpSocket::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
            if (error == asio::error::operation_aborted)
                co_return;  // the task was aborted
            if (!error)
                continue;
            log_in(span, Level::Error, "Error receiving data from the socket; aborting. Error: {}",
                   debug_os_error(error));
            co_return;
        }
        if (count < 0) {
            log_in(span, Level::Error, "Error receiving data from the socket; aborting. Error: {}",
                   debug_os_error(std::error_code(errno, std::system_category())));
            co_return;
        }
        for (int i = 0; i < count; ++i)
            if (!forward_datagram(batch->datagram(i), tx, keep_alive, span))
                co_return;
    }
}

bool stop_requested(const util::Sender<BoardBytes>& tx,
                    const util::Receiver<KeepAlive>& keep_alive) {
    return tx.is_disconnected() || keep_alive.is_disconnected();
}

// The loop shared by the blocking kinds. `read` makes one read call (holding the device mutex
// only for that call); `stop_message` is what the kind logs when it sees its stop signals. The
// signals are checked before bytes are forwarded as well as after, so bytes read after the
// connection was dropped never reach the channel.
template <typename Read, typename Idle>
void blocking_loop(Read read, Idle idle, bool check_first, std::string_view stop_message,
                   const util::Sender<BoardBytes>& tx, const util::Receiver<KeepAlive>& keep_alive,
                   const logging::Span& span) {
    BoardBytes buffer(kBlockingReadBufferBytes, 0);
    for (;;) {
        if (check_first && stop_requested(tx, keep_alive))
            break;
        auto n = read(std::span<std::uint8_t>(buffer));
        bool got = n && *n > 0;
        if (got && stop_requested(tx, keep_alive))
            break;
        if (got && !tx.send(BoardBytes(buffer.begin(), buffer.begin() + *n))) {
            log_in(span, Level::Debug, "Output channel dropped; aborting...");
            return;
        }
        if (!check_first && stop_requested(tx, keep_alive))
            break;
        if (!got)
            idle();
    }
    log_in(span, Level::Debug, "{}", stop_message);
}

void serial_loop(SerialConnection serial, const util::Sender<BoardBytes>& tx,
                 const util::Receiver<KeepAlive>& keep_alive, const logging::Span& span) {
    // An idle port is watched without the device mutex instead of being polled in a spin.
    blocking_loop([&](std::span<std::uint8_t> buffer) { return serial.read_blocking(buffer); },
                  [&] { serial.wait_readable(kIdleWait); }, false,
                  "Output channel dropped; aborting...", tx, keep_alive, span);
}

void d2xx_loop(D2xxConnection d2xx, const util::Sender<BoardBytes>& tx,
               const util::Receiver<KeepAlive>& keep_alive, const logging::Span& span) {
    // Each read returns within the device's read timeout, so no idle wait is needed.
    blocking_loop([&](std::span<std::uint8_t> buffer) { return d2xx.read_blocking(buffer); }, [] {},
                  false, "Received disconnect request; aborting...", tx, keep_alive, span);
}

void d3xx_loop(D3xxConnection d3xx, const util::Sender<BoardBytes>& tx,
               const util::Receiver<KeepAlive>& keep_alive, const logging::Span& span) {
    // A failed pipe read returns at once; pause before the next one rather than spin.
    blocking_loop([&](std::span<std::uint8_t> buffer) { return d3xx.read_blocking(buffer); },
                  [] { std::this_thread::sleep_for(kIdleWait); }, true,
                  "Received disconnect request; aborting...", tx, keep_alive, span);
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

}  // namespace

asio::awaitable<void> run_reader_impl(Connection connection, util::Sender<BoardBytes> from_board_tx,
                                      util::Receiver<KeepAlive> keep_alive) {
    // Shared with the reader thread, which may outlive an aborted task's wait.
    SharedSpan span = std::make_shared<const logging::Span>(
        kConnectionTarget, "run_reader_impl",
        std::vector<logging::Field>{{"connection", connection.debug()},
                                    {"from_board_tx", "Sender { .. }"},
                                    {"keep_alive", "Receiver { .. }"}},
        nullptr, false);
    log_in(*span, Level::Debug, "Running connection reader");

    if (auto* udp = connection.get_if<UdpConnection>()) {
        co_await udp_loop(*udp, from_board_tx, keep_alive, *span);
        co_return;
    }
    auto blocking = [connection, tx = from_board_tx, keep_alive, span] {
        if (auto* serial = connection.get_if<SerialConnection>())
            serial_loop(*serial, tx, keep_alive, *span);
        else if (auto* d2xx = connection.get_if<D2xxConnection>())
            d2xx_loop(*d2xx, tx, keep_alive, *span);
        else
            d3xx_loop(*connection.get_if<D3xxConnection>(), tx, keep_alive, *span);
    };
    co_await run_on_own_thread(std::move(blocking));
}

}  // namespace daq::workers::connection
