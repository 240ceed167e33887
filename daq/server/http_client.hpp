// The few plain-HTTP requests a `Server` makes to its own service: the readiness probe and the
// shutdown request. Every step is bounded by a deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace daq::server {

// Sends one bodiless request and reads the response; its status, or the error (a timeout when
// the deadline passes first). A `bearer` secret goes in an Authorization header.
boost::asio::awaitable<std::expected<unsigned, boost::system::error_code>> http_request(
    boost::asio::ip::tcp::endpoint address, boost::beast::http::verb method, std::string target,
    std::chrono::steady_clock::time_point deadline, std::string bearer = {});

// GET on an unrouted path every 10 ms until any response arrives; false when `deadline` passed.
boost::asio::awaitable<bool> ping_server(boost::asio::ip::tcp::endpoint address,
                                         std::chrono::steady_clock::time_point deadline);

}  // namespace daq::server
