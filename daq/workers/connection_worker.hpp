// The connection worker: owns the one board connection the server may hold, opens and drops it
// on request, writes commands to the board and runs the reader that feeds the board-bytes
// channel. A commanded worker (`commanded_worker.hpp`).
// Thread-safe: clones may be used from any thread; every clone drives the same worker.
#pragma once

#include "daq/util/channel.hpp"
#include "daq/workers/commanded_worker.hpp"
#include "daq/workers/connection_commands.hpp"
#include "daq/workers/connection_reader.hpp"
#include "daq/workers/pipeline_stats.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

namespace daq::workers::connection {

// The limit the worker gives a D3XX device to open.
inline constexpr std::chrono::milliseconds kD3xxOpenLimit{800};

struct ConnectionSpec {
    using Command = CommandInner;
    using Result = ConnectionResult;
    struct Setup {
        util::Sender<BoardChunk> from_board_tx;
        SharedPipelineStats stats;
        UdpReceiveOptions udp{};
        // Where the board's UDP socket is opened and the reader's task runs; the command
        // loop's runtime when empty.
        boost::asio::any_io_executor data_path{};
    };
    class Controller;
    static constexpr std::string_view kName = "connection worker";
    static constexpr const char* kTarget = kConnectionTarget;
    static constexpr const char* kLoopSpan = "run_connection_task_controller";
};

class ConnectionWorker : public CommandedWorker<ConnectionSpec> {
  public:
    explicit ConnectionWorker(util::Sender<BoardChunk> from_board_tx,
                              std::chrono::steady_clock::duration time_limit = kResponseTimeLimit,
                              SharedPipelineStats stats = make_pipeline_stats(),
                              UdpReceiveOptions udp = {},
                              boost::asio::any_io_executor data_path = {})
        : CommandedWorker({std::move(from_board_tx), std::move(stats), udp, std::move(data_path)},
                          time_limit) {}

    boost::asio::awaitable<void> stop() const;
    // The current connection, or none (also for any failed request).
    boost::asio::awaitable<std::optional<Connection>> connection() const;
    boost::asio::awaitable<ConnectionResult> connect_udp(UdpEndpoint board,
                                                         UdpEndpoint receiver) const;
    boost::asio::awaitable<ConnectionResult> connect_d2xx(std::string serial_number,
                                                          std::uint32_t baud_rate) const;
    boost::asio::awaitable<ConnectionResult> connect_d3xx(std::string serial_number) const;
    boost::asio::awaitable<ConnectionResult> send_command(std::vector<std::uint8_t> bytes) const;
};

}  // namespace daq::workers::connection

// Instantiated in connection_worker.cpp, where the Controller is defined.
extern template class daq::workers::CommandedWorker<daq::workers::connection::ConnectionSpec>;
