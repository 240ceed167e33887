// The connection reader: pulls every byte the board sends and pushes it, as byte vectors, on
// the board-bytes channel. UDP is read on the task itself, or on a thread of its own where
// cores allow, the datagrams of one system call going on as one chunk (split only where board
// data was lost); serial, D2XX and D3XX are read on a thread of their own. A reader thread
// stops when the keep-alive sender is dropped or the board-bytes channel loses its receivers.
// The reader counts what it receives, marks where board data was lost (datagrams the kernel
// dropped, or reads refused while the pipeline holds its limit) and ends its stream with a
// marker, so the package worker can tell a package cut short from a whole one.
#pragma once

#include "daq/connection/connection.hpp"
#include "daq/util/channel.hpp"
#include "daq/workers/board_chunk.hpp"
#include "daq/workers/log_targets.hpp"
#include "daq/workers/pipeline_stats.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace daq::workers::connection {

using BoardBytes = std::vector<std::uint8_t>;
// Nothing is ever sent on the keep-alive channel; dropping its sender stops the reader.
using KeepAlive = std::monostate;

inline constexpr std::size_t kUdpReadBufferBytes = 1500;
inline constexpr std::size_t kBlockingReadBufferBytes = 4096;  // serial, D2XX, D3XX
// Each datagram from the board starts with a frame header that is not part of the data.
inline constexpr std::size_t kUdpHeaderBytes = 16;

// How a UDP reader takes the board's datagrams.
struct UdpReceiveOptions {
    // Coalesced runs of datagrams (UDP_GRO) where the kernel has them: one copy and one message
    // for up to 64 KiB. What is stored and counted is the same either way.
    bool coalesce = true;
    // A thread of its own instead of a task of the runtime: the reader never waits for a
    // runtime thread busy with the package worker or HTTP, at the price of a wake-up of its own
    // for every batch (about a fifth more CPU per GB over loopback).
    bool own_thread = false;
};

// Where a reader's bytes go: the board-bytes channel, the number of its stream and the
// counters; and how a UDP reader reads them.
struct ReaderOutput {
    util::Sender<BoardChunk> from_board_tx;
    std::uint64_t stream = 0;
    SharedPipelineStats stats = make_pipeline_stats();
    UdpReceiveOptions udp{};
};

boost::asio::awaitable<void> run_reader_impl(Connection connection, ReaderOutput output,
                                             util::Receiver<KeepAlive> keep_alive);

}  // namespace daq::workers::connection
