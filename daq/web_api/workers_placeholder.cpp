/*
 * Waits on a channel instead of running workers: stop() sends a value, and run() returns once its
 * receive completes, with that value or with an error.
 */
#include "daq/web_api/workers_placeholder.hpp"

#include "logging/log.hpp"

namespace daq::web_api {

WorkersPlaceholder::WorkersPlaceholder(std::filesystem::path output_directory)
    : output_directory_(std::move(output_directory)) {
    auto [tx, rx] = util::make_channel<int>();
    stop_tx_ = std::move(tx);
    stop_rx_ = std::move(rx);
}

boost::asio::awaitable<void> WorkersPlaceholder::run() {
    logging::Span span("veskdaq_rs::workers", "run", {}, nullptr, false);
    logging::emit(logging::Level::Info, "veskdaq_rs::workers", "Starting workers", {}, &span);
    auto stopped = co_await stop_rx_.receive();
    (void)stopped;
}

boost::asio::awaitable<void> WorkersPlaceholder::stop() {
    // Returns right after sending, without waiting for run() to finish.
    stop_tx_.send(1);
    co_return;
}

}  // namespace daq::web_api
