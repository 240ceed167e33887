// The few requests a `Server` makes to its own service: the readiness probe and the shutdown
// request, in plain HTTP or over TLS. Every step is bounded by a deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace daq::server {

// Sends one bodiless request and reads the response; its status, or the error (a timeout when
// the deadline passes first). With `tls`, over TLS with that client context; a `bearer` secret
// goes in an Authorization header.
boost::asio::awaitable<std::expected<unsigned, boost::system::error_code>> http_request(
    boost::asio::ip::tcp::endpoint address, boost::beast::http::verb method, std::string target,
    std::chrono::steady_clock::time_point deadline,
    std::shared_ptr<boost::asio::ssl::context> tls = nullptr, std::string bearer = {});

// GET on an unrouted path every 10 ms until any response arrives; false when `deadline` passed.
boost::asio::awaitable<bool> ping_server(boost::asio::ip::tcp::endpoint address,
                                         std::chrono::steady_clock::time_point deadline,
                                         std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

}  // namespace daq::server
