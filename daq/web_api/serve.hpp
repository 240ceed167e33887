// The HTTP service: `serve_forever` is the body of the service task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <filesystem>
#include <memory>

#include "daq/web_api/router.hpp"
#include "daq/web_api/service_limits.hpp"

namespace daq::web_api {

// A listening socket on `address`, or why it cannot be had (the port is taken, the address is
// not local, ...).
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_listener(
    boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& address);

// The state of a service recording under `output_directory` (canonicalised when it exists):
// creates the workers, which do not run yet.
ServerState make_server_state(std::filesystem::path output_directory,
                              workers::WorkersSettings settings = {},
                              metrics::AlarmSettings alarms = {});

// Serves HTTP/1.1 on `listener` (keep-alive, within `limits`) while the state's workers run,
// until the task is aborted or an interrupt signal drains it. Must run inside a task on an
// `io_context` (its threads serve the connections).
boost::asio::awaitable<void> serve_forever(boost::asio::ip::tcp::acceptor listener,
                                           ServerState state, ServiceLimits limits);

// The same, binding `address` and making the state itself. A failed bind ends it with the
// message "error binding to {address}: {cause}".
boost::asio::awaitable<void> serve_forever(boost::asio::ip::tcp::endpoint address,
                                           std::filesystem::path output_directory,
                                           ServiceLimits limits = {});

// Accepts connections on a listening `acceptor` and serves each with `router` (one task per
// connection) until cancelled; cancelling it aborts every connection.
boost::asio::awaitable<void> serve_router(boost::asio::ip::tcp::acceptor& acceptor,
                                          std::shared_ptr<const Router> router, ServerState state,
                                          ServiceLimits limits = {});

}  // namespace daq::web_api
