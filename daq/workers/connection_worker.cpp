#include "daq/workers/connection_worker.hpp"

#include "daq/connection/log_helpers.hpp"
#include "daq/util/task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace daq::workers::connection {

namespace asio = boost::asio;
using logging::Level;
using Kind = ConnectionWorkerError::Kind;
using Reply = ControllerReply<ConnectionResult>;

namespace {

constexpr const char* kTarget = "veskdaq_rs::workers::connection";

// How long a replaced connection's reader may take to end, and how often that is looked at.
constexpr std::chrono::milliseconds kReleaseLimit{1000};
constexpr std::chrono::milliseconds kReleasePoll{1};

// The executor the runtime's tasks run on, without the strand the controller may sit on, so
// the reader runs beside the controller rather than behind it.
asio::any_io_executor runtime_executor(asio::any_io_executor executor) {
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
        return strand->get_inner_executor();
    return executor;
}

// The state of the command loop and the commands acting on it.
class Controller {
  public:
    Controller(util::Sender<BoardBytes> from_board_tx, asio::any_io_executor runtime,
               const logging::Span& span)
        : from_board_tx_(std::move(from_board_tx)), runtime_(std::move(runtime)), span_(span) {}

    asio::awaitable<Reply> execute(CommandInner command) {
        if (auto* udp = std::get_if<ConnectUdp>(&command))
            co_return Reply{co_await connect_udp(*udp)};
        if (auto* serial = std::get_if<ConnectSerial>(&command))
            co_return Reply{co_await connect_serial(*serial)};
        if (auto* d2xx = std::get_if<ConnectD2xx>(&command))
            co_return Reply{co_await connect_d2xx(*d2xx)};
        if (auto* d3xx = std::get_if<ConnectD3xx>(&command))
            co_return Reply{co_await connect_d3xx(*d3xx)};
        if (std::holds_alternative<GetConnection>(command))
            co_return Reply{ResponseInner(ConnectionResponse{current_})};
        if (std::holds_alternative<Disconnect>(command)) {
            drop_existing();
            co_return Reply{ResponseInner(Done{})};
        }
        if (auto* send = std::get_if<SendCommand>(&command))
            co_return Reply{co_await send_command(send->bytes)};
        // Stop: the reader goes now, the connection with the loop state.
        if (reader_)
            reader_.abort();
        reader_ = util::TaskHandle();
        co_return Reply{ResponseInner(Done{}), true};
    }

  private:
    // The new socket is bound while the old connection is still held, so a receive address
    // that is busy elsewhere keeps the old connection. Only when the old connection's own
    // socket holds the address (reconnecting with the same addresses) does it go first.
    asio::awaitable<ConnectionResult> connect_udp(const ConnectUdp& command) {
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
            log_in(span_, Level::Error, "Failed to connect UDP due to: {}", debug_os_error(error));
            co_return std::unexpected(Kind::ConnectionFailed);
        }
        log_in(span_, Level::Debug, "Connected to board: {} via UDP", endpoint_text(command.board));
        start_reader(Connection(UdpConnection(std::move(*socket))));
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

    // The new device opens while the old connection is still held, so reopening the port in
    // use fails and keeps it.
    asio::awaitable<ConnectionResult> connect_serial(const ConnectSerial& command) {
        auto opening = SerialConnection::open(command.port, command.baud_rate);
        auto opened = co_await std::move(opening);
        if (!opened)
            co_return std::unexpected(Kind::ConnectionFailed);
        log_in(span_, Level::Debug, "Dropping existing connection in order to connect serial");
        drop_existing();
        start_reader(Connection(std::move(*opened)));
        co_return Done{};
    }

    asio::awaitable<ConnectionResult> connect_d2xx(const ConnectD2xx& command) {
        auto opening = D2xxConnection::open(command.serial_number, command.baud_rate);
        auto opened = co_await std::move(opening);
        if (!opened)
            co_return std::unexpected(Kind::ConnectionFailed);
        log_in(span_, Level::Debug, "Dropping existing connection in order to connect D2XX");
        drop_existing();
        start_reader(Connection(std::move(*opened)));
        co_return Done{};
    }

    asio::awaitable<ConnectionResult> connect_d3xx(const ConnectD3xx& command) {
        log_in(span_, Level::Debug, "Dropping existing connection in order to connect D3XX");
        drop_existing();
        auto opening = D3xxConnection::open_with_timeout(command.serial_number, kD3xxOpenLimit);
        auto opened = co_await std::move(opening);
        if (!opened)
            co_return std::unexpected(Kind::ConnectionFailed);
        start_reader(Connection(std::move(*opened)));
        co_return Done{};
    }

    asio::awaitable<ConnectionResult> send_command(const std::vector<std::uint8_t>& bytes) {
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

    void drop_existing() {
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
        asio::steady_timer timer(runtime_);
        for (auto waited = std::chrono::milliseconds(0);
             !reader.is_finished() && waited < kReleaseLimit; waited += kReleasePoll) {
            timer.expires_after(kReleasePoll);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    void start_reader(Connection connection) {
        auto [keep_alive_tx, keep_alive_rx] = util::make_channel<KeepAlive>();
        reader_ = util::spawn_task(
            runtime_, run_reader_impl(connection, from_board_tx_, std::move(keep_alive_rx)),
            "run_reader_impl");
        keep_alive_ = std::move(keep_alive_tx);
        current_ = std::move(connection);
    }

    util::Sender<BoardBytes> from_board_tx_;
    asio::any_io_executor runtime_;
    const logging::Span& span_;
    std::optional<Connection> current_;
    util::Sender<KeepAlive> keep_alive_;
    util::TaskHandle reader_;
};

}  // namespace

asio::awaitable<void> run_connection_task_controller(ConnectionEndpoint endpoint,
                                                     util::Sender<BoardBytes> from_board_tx) {
    logging::Span span(kTarget, "run_connection_task_controller", {}, nullptr, false);
    Controller controller(std::move(from_board_tx),
                          runtime_executor(co_await asio::this_coro::executor), span);
    auto execute = [&controller](CommandInner command) {
        return controller.execute(std::move(command));
    };
    co_await run_task_controller(std::move(endpoint), execute);
}

ConnectionWorker::ConnectionWorker(util::Sender<BoardBytes> from_board_tx,
                                   std::chrono::steady_clock::duration time_limit)
    : ConnectionWorker(make_worker_channels<CommandInner, ConnectionResult>(time_limit),
                       std::move(from_board_tx)) {}

ConnectionWorker::ConnectionWorker(WorkerChannels<CommandInner, ConnectionResult> channels,
                                   util::Sender<BoardBytes> from_board_tx)
    : command_rx_(std::move(channels.endpoint.commands)),
      response_tx_(std::move(channels.endpoint.responses)),
      from_board_tx_(std::move(from_board_tx)),
      response_handler_(std::move(channels.handler)) {}

asio::awaitable<void> ConnectionWorker::start() const {
    ConnectionEndpoint endpoint{command_rx_, response_tx_};
    auto from_board_tx = from_board_tx_;
    co_await run_connection_task_controller(std::move(endpoint), std::move(from_board_tx));
}

// Arguments are built into named variables before being awaited: g++ 12 destroys temporaries
// inside a co_await expression twice.
asio::awaitable<void> ConnectionWorker::stop() const {
    CommandInner command = Stop{};
    co_await request(std::move(command));
}

asio::awaitable<ConnectionResult> ConnectionWorker::request(CommandInner command) const {
    auto response = co_await response_handler_.request(std::move(command));
    co_return expect_response(std::move(response),
                              "connection worker request failed; the channels were dropped");
}

asio::awaitable<std::optional<Connection>> ConnectionWorker::connection() const {
    CommandInner command = GetConnection{};
    auto result = co_await request(std::move(command));
    if (!result)
        co_return std::nullopt;
    auto* response = std::get_if<ConnectionResponse>(&*result);
    if (!response)
        co_return std::nullopt;
    co_return response->connection;
}

asio::awaitable<ConnectionResult> ConnectionWorker::connect_udp(UdpEndpoint board,
                                                                UdpEndpoint receiver) const {
    CommandInner command = ConnectUdp{board, receiver};
    co_return co_await request(std::move(command));
}

asio::awaitable<ConnectionResult> ConnectionWorker::connect_d2xx(std::string serial_number,
                                                                 std::uint32_t baud_rate) const {
    CommandInner command = ConnectD2xx{std::move(serial_number), baud_rate};
    co_return co_await request(std::move(command));
}

asio::awaitable<ConnectionResult> ConnectionWorker::connect_d3xx(std::string serial_number) const {
    CommandInner command = ConnectD3xx{std::move(serial_number)};
    co_return co_await request(std::move(command));
}

asio::awaitable<ConnectionResult> ConnectionWorker::send_command(
    std::vector<std::uint8_t> bytes) const {
    CommandInner command = SendCommand{std::move(bytes)};
    co_return co_await request(std::move(command));
}

}  // namespace daq::workers::connection
