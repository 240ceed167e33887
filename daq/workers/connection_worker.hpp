// The connection worker: owns the one board connection the server may hold, opens and drops it
// on request, writes commands to the board and runs the reader that feeds the board-bytes
// channel. HTTP handlers drive it through `request` and its typed wrappers.
// Thread-safe: clones may be used from any thread; every clone drives the same worker.
#pragma once

#include "daq/util/channel.hpp"
#include "daq/workers/connection_commands.hpp"
#include "daq/workers/connection_reader.hpp"
#include "daq/workers/protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

namespace daq::workers::connection {

// The limit the worker gives a D3XX device to open.
inline constexpr std::chrono::milliseconds kD3xxOpenLimit{800};

using ConnectionCommand = WorkerCommand<CommandInner>;
using ConnectionEndpoint = WorkerEndpoint<CommandInner, ConnectionResult>;

// The command loop: one command at a time until Stop, or until the command channel or the
// response path closes.
boost::asio::awaitable<void> run_connection_task_controller(ConnectionEndpoint endpoint,
                                                            util::Sender<BoardBytes> from_board_tx);

class ConnectionWorker {
  public:
    explicit ConnectionWorker(util::Sender<BoardBytes> from_board_tx,
                              std::chrono::steady_clock::duration time_limit = kResponseTimeLimit);

    // Runs the command loop; returns when it ends.
    boost::asio::awaitable<void> start() const;
    boost::asio::awaitable<void> stop() const;

    // Sends `command` and waits for its result; throws BrokenInvariant when no answer comes.
    boost::asio::awaitable<ConnectionResult> request(CommandInner command) const;

    // The current connection, or none (also for any failed request).
    boost::asio::awaitable<std::optional<Connection>> connection() const;
    boost::asio::awaitable<ConnectionResult> connect_udp(UdpEndpoint board,
                                                         UdpEndpoint receiver) const;
    boost::asio::awaitable<ConnectionResult> connect_d2xx(std::string serial_number,
                                                          std::uint32_t baud_rate) const;
    boost::asio::awaitable<ConnectionResult> connect_d3xx(std::string serial_number) const;
    boost::asio::awaitable<ConnectionResult> send_command(std::vector<std::uint8_t> bytes) const;

  private:
    ConnectionWorker(WorkerChannels<CommandInner, ConnectionResult> channels,
                     util::Sender<BoardBytes> from_board_tx);

    util::Receiver<ConnectionCommand> command_rx_;
    ResponseSender<ConnectionResult> response_tx_;
    util::Sender<BoardBytes> from_board_tx_;
    WorkerResponseHandler<CommandInner, ConnectionResult> response_handler_;
};

}  // namespace daq::workers::connection
