// The packager task: reads the board-bytes channel, cuts packages and hands events and answers
// to their channels. `run_packager_impl` picks the loop for the board model.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "daq/util/channel.hpp"
#include "daq/workers/log_targets.hpp"
#include "daq/workers/packager_config.hpp"
#include "daq/workers/packager_packages.hpp"
#include "daq/workers/pipeline_stats.hpp"
#include "logging/log.hpp"

namespace daq::workers::packager {

// The channel ends a packager task works with.
struct PackagerChannels {
    util::Receiver<Bytes> data_rx;
    util::Sender<Bytes> events_tx;
    util::Sender<Bytes> answers_tx;
    SharedPipelineStats stats;
};

enum class [[nodiscard]] Arrival{
    Appended,  // at least one vector was appended
    Closed,    // every sender is gone and nothing is queued: nothing appended
    Aborted,   // the waiting task was aborted: nothing appended
};

// Waits for the next byte vector and appends it, then appends every vector already queued, in
// order.
boost::asio::awaitable<Arrival> await_data(const util::Receiver<Bytes>& data_rx,
                                           PackageBuffer& buffer);

// Sends each package in order; a package whose receivers are gone is dropped.
void send_packages(std::vector<Bytes> packages, const util::Sender<Bytes>& tx);

// True when no more board bytes can come: every sender is gone and nothing is queued.
bool board_bytes_finished(const util::Receiver<Bytes>& data_rx);

// Lets other tasks run once.
boost::asio::awaitable<void> yield_once();

// Logs the configuration, then runs the falun loop for its model and the default loop for
// every other, until the board-bytes channel is finished or the task is aborted.
boost::asio::awaitable<void> run_packager_impl(PackagerConfig config, PackagerChannels channels);

// The default loop: every event package is one event.
boost::asio::awaitable<void> run_default_loop(const PackagerConfig& config,
                                              const PackagerChannels& channels,
                                              const logging::Span& span);

}  // namespace daq::workers::packager
