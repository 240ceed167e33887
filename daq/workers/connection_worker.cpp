#include "daq/workers/connection_worker.hpp"

#include "daq/util/task.hpp"
#include "logging/debug_form.hpp"
#include "logging/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace daq::workers::connection {

namespace asio = boost::asio;
using logging::Level;
using Kind = ConnectionWorkerError::Kind;
using Reply = ControllerReply<ConnectionResult>;

namespace {

// How long a replaced connection's reader may take to end.
constexpr std::chrono::milliseconds kReleaseLimit{1000};

// Runs the reader of `output.stream`; when it ends, however it ends, the connection no longer
// counts as read unless a newer reader took over meanwhile.
asio::awaitable<void> run_reader_marked(Connection connection, ReaderOutput output,
                                        util::Receiver<KeepAlive> keep_alive) {
    struct EndMark {
        SharedPipelineStats stats;
        std::uint64_t stream;
        ~EndMark() {
            std::uint64_t running = stream;
            stats->reading_stream.compare_exchange_strong(running, 0);
        }
    } mark{output.stats, output.stream};
    auto reading = run_reader_impl(std::move(connection), std::move(output), std::move(keep_alive));
    co_await std::move(reading);
}

}  // namespace

// The state of the command loop and the commands acting on it.
class ConnectionSpec::Controller {
  public:
    Controller(const Setup& setup, asio::any_io_executor runtime, const logging::Span& span)
        : from_board_tx_(setup.from_board_tx),
          stats_(setup.stats),
          udp_(setup.udp),
          runtime_(setup.data_path ? setup.data_path : std::move(runtime)),
          span_(span) {}

    ConnectionResult handle(const GetConnection&) { return ConnectionResponse{current_}; }

    ConnectionResult handle(const Disconnect&) {
        drop_existing();
        return Done{};
    }

    // The reader goes now, the connection with the loop state.
    Reply handle(const Stop&) {
        stats_->reading_stream.store(0);
        if (reader_)
            reader_.abort();
        reader_ = util::TaskHandle();
        return Reply{Done{}, true};
    }

    // The new socket is bound while the old connection is still held, so a receive address
    // that is busy elsewhere keeps the old connection. Only when the old connection's own
    // socket holds the address (reconnecting with the same addresses) does it go first.
    asio::awaitable<ConnectionResult> handle(const ConnectUdp& command) {
        auto socket = bind_udp_socket(runtime_, command.receiver);
        if (!socket && socket.error() == std::errc::address_in_use &&
            holds_receive_port(command.receiver)) {
            log_in(span_, Level::Debug,
                   "Releasing the current UDP socket to bind its address again");
            auto releasing = release_existing();
            co_await std::move(releasing);
            socket = bind_udp_socket(runtime_, command.receiver);
        }
        if (!socket)
            co_return std::unexpected(Kind::ConnectionFailed);
        log_in(span_, Level::Debug, "Dropping existing connection in order to connect UDP");
        drop_existing();
        boost::system::error_code error;
        (*socket)->connect(command.board, error);
        if (error) {
            log_in(span_, Level::Error, "Failed to connect UDP due to: {}",
                   logging::debug_os_error(error));
            co_return std::unexpected(Kind::ConnectionFailed);
        }
        log_in(span_, Level::Debug, "Connected to board: {} via UDP", endpoint_text(command.board));
        start_reader(Connection(UdpConnection(std::move(*socket))));
        co_return Done{};
    }

    asio::awaitable<ConnectionResult> handle(const ConnectSerial& command) {
        return replace_once_open(SerialConnection::open(command.port, command.baud_rate), "serial");
    }

    asio::awaitable<ConnectionResult> handle(const ConnectD2xx& command) {
        return replace_once_open(D2xxConnection::open(command.serial_number, command.baud_rate),
                                 "D2XX");
    }

    asio::awaitable<ConnectionResult> handle(const ConnectD3xx& command) {
        log_in(span_, Level::Debug, "Dropping existing connection in order to connect D3XX");
        drop_existing();
        auto opening = D3xxConnection::open_with_timeout(command.serial_number, kD3xxOpenLimit);
        auto opened = co_await std::move(opening);
        if (!opened)
            co_return std::unexpected(Kind::ConnectionFailed);
        start_reader(Connection(std::move(*opened)));
        co_return Done{};
    }

    asio::awaitable<ConnectionResult> handle(const SendCommand& command) {
        const auto& bytes = command.bytes;
        log_in(span_, Level::Debug, "Sending command: [{:02X}]", fmt::join(bytes, ", "));
        if (!current_)
            co_return std::unexpected(Kind::NoConnection);
        auto connection = *current_;
        auto sending = connection.send(bytes);
        auto sent = co_await std::move(sending);
        if (!sent)
            co_return std::unexpected(Kind::SendFailed);
        co_return Done{};
    }

  private:
    // The new device opens while the old connection is still held, so reopening the port in
    // use fails and keeps it.
    template <class Opening>
    asio::awaitable<ConnectionResult> replace_once_open(Opening opening, const char* kind) {
        auto opened = co_await std::move(opening);
        if (!opened)
            co_return std::unexpected(Kind::ConnectionFailed);
        log_in(span_, Level::Debug, "Dropping existing connection in order to connect {}", kind);
        drop_existing();
        start_reader(Connection(std::move(*opened)));
        co_return Done{};
    }

    // Whether the current connection is a UDP socket bound to the port of `receiver`.
    bool holds_receive_port(const UdpEndpoint& receiver) const {
        const UdpConnection* udp = current_ ? current_->get_if<UdpConnection>() : nullptr;
        if (!udp || receiver.port() == 0)
            return false;
        boost::system::error_code error;
        auto local = udp->socket()->local_endpoint(error);
        return !error && local.port() == receiver.port();
    }

    void drop_existing() {
        stats_->reading_stream.store(0);
        keep_alive_.reset();
        if (reader_)
            reader_.abort();
        reader_ = util::TaskHandle();
        current_.reset();
    }

    // Drops the connection and waits (boundedly) for the reader task to end, so that the
    // reader's copy of the connection is gone and the device closes now, not later.
    asio::awaitable<void> release_existing() {
        util::TaskHandle reader = reader_;
        drop_existing();
        auto ending = reader.wait_ended(kReleaseLimit);
        co_await std::move(ending);
    }

    void start_reader(Connection connection) {
        auto [keep_alive_tx, keep_alive_rx] = util::make_channel<KeepAlive>();
        ReaderOutput output{from_board_tx_, ++streams_, stats_, udp_};
        stats_->reading_stream.store(streams_);
        reader_ = util::spawn_task(
            runtime_, run_reader_marked(connection, std::move(output), std::move(keep_alive_rx)),
            "run_reader_impl");
        keep_alive_ = std::move(keep_alive_tx);
        current_ = std::move(connection);
    }

    util::Sender<BoardChunk> from_board_tx_;
    SharedPipelineStats stats_;
    UdpReceiveOptions udp_;
    std::uint64_t streams_ = 0;  // readers started: each reads a stream of its own
    asio::any_io_executor runtime_;
    const logging::Span& span_;
    std::optional<Connection> current_;
    util::Sender<KeepAlive> keep_alive_;
    util::TaskHandle reader_;
};

asio::awaitable<void> ConnectionWorker::stop() const {
    CommandInner command = Stop{};
    auto requesting = request(std::move(command));
    co_await std::move(requesting);
}

asio::awaitable<std::optional<Connection>> ConnectionWorker::connection() const {
    CommandInner command = GetConnection{};
    auto requesting = request(std::move(command));
    auto result = co_await std::move(requesting);
    if (!result)
        co_return std::nullopt;
    auto* response = std::get_if<ConnectionResponse>(&*result);
    if (!response)
        co_return std::nullopt;
    co_return response->connection;
}

asio::awaitable<ConnectionResult> ConnectionWorker::connect_udp(UdpEndpoint board,
                                                                UdpEndpoint receiver) const {
    return request(ConnectUdp{board, receiver});
}

asio::awaitable<ConnectionResult> ConnectionWorker::connect_d2xx(std::string serial_number,
                                                                 std::uint32_t baud_rate) const {
    return request(ConnectD2xx{std::move(serial_number), baud_rate});
}

asio::awaitable<ConnectionResult> ConnectionWorker::connect_d3xx(std::string serial_number) const {
    return request(ConnectD3xx{std::move(serial_number)});
}

asio::awaitable<ConnectionResult> ConnectionWorker::send_command(
    std::vector<std::uint8_t> bytes) const {
    return request(SendCommand{std::move(bytes)});
}

}  // namespace daq::workers::connection

template class daq::workers::CommandedWorker<daq::workers::connection::ConnectionSpec>;
