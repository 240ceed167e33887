// The connection reader: pulls every byte the board sends and pushes it, as byte vectors, on
// the board-bytes channel. UDP is read on the task itself; serial, D2XX and D3XX are read on a
// thread of their own, which stops when the keep-alive sender is dropped or the board-bytes
// channel loses its receivers.
#pragma once

#include "daq/connection/connection.hpp"
#include "daq/util/channel.hpp"
#include "daq/workers/log_targets.hpp"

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

boost::asio::awaitable<void> run_reader_impl(Connection connection,
                                             util::Sender<BoardBytes> from_board_tx,
                                             util::Receiver<KeepAlive> keep_alive);

}  // namespace daq::workers::connection
