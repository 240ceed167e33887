// The few plain-HTTP requests a `Server` makes: the readiness probe and the shutdown request to
// its own service, and the alarm webhook's posts. Every step is bounded by a deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace daq::server {

// Sends one bodiless request and reads the response; its status, or the error (a timeout when
// the deadline passes first).
boost::asio::awaitable<std::expected<unsigned, boost::system::error_code>> http_request(
    boost::asio::ip::tcp::endpoint address, boost::beast::http::verb method, std::string target,
    std::chrono::steady_clock::time_point deadline);

// Sends `request` as it is (its Host and Content-Length set by the caller) and reads the
// response, bounded as the response parser bounds it; its status, or the error.
boost::asio::awaitable<std::expected<unsigned, boost::system::error_code>> http_exchange(
    boost::asio::ip::tcp::endpoint address,
    boost::beast::http::request<boost::beast::http::string_body> request,
    std::chrono::steady_clock::time_point deadline);

// GET on an unrouted path every 10 ms until any response arrives; false when `deadline` passed.
boost::asio::awaitable<bool> ping_server(boost::asio::ip::tcp::endpoint address,
                                         std::chrono::steady_clock::time_point deadline);

}  // namespace daq::server
