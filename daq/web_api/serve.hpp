// The HTTP service: `serve_forever` is the body of the service task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <memory>

#include "daq/web_api/router.hpp"

namespace daq::web_api {

// Builds the server state and the router, binds `address` and serves HTTP/1.1 (keep-alive, no
// body limit) while the workers run, until the task is aborted or an interrupt signal drains
// it. Must run inside a task on an `io_context` (its threads serve the connections). A failed
// bind ends it with the message "error binding to {address}: {cause}".
boost::asio::awaitable<void> serve_forever(boost::asio::ip::tcp::endpoint address,
                                           std::filesystem::path output_directory,
                                           bool open_browser);

// Accepts connections on a listening `acceptor` and serves each with `router` (one task per
// connection) until cancelled; cancelling it aborts every connection.
boost::asio::awaitable<void> serve_router(boost::asio::ip::tcp::acceptor& acceptor,
                                          std::shared_ptr<const Router> router, ServerState state);

}  // namespace daq::web_api
