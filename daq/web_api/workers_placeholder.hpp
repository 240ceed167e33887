// Stand-in for the workers until the pipeline lands: `run` starts nothing and finishes when
// `stop` is called, so the service and its shutdown paths already behave as they will.
// Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "daq/util/channel.hpp"

namespace daq::web_api {

class WorkersPlaceholder {
  public:
    explicit WorkersPlaceholder(std::filesystem::path output_directory);

    // Logs "Starting workers" in a span "run" and waits until `stop`.
    boost::asio::awaitable<void> run();
    boost::asio::awaitable<void> stop();

  private:
    std::filesystem::path output_directory_;
    util::Sender<int> stop_tx_;
    util::Receiver<int> stop_rx_;
};

}  // namespace daq::web_api
