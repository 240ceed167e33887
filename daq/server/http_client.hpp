// The few requests a `Server` makes: the readiness probe and the shutdown request to its own
// service, and the alarm webhook's posts, in plain HTTP or over TLS. Every step is bounded by a
// deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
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

// Sends `request` as it is (its Host and Content-Length set by the caller) and reads the
// response, bounded as the response parser bounds it; its status, or the error. With `tls`,
// over TLS with that client context.
boost::asio::awaitable<std::expected<unsigned, boost::system::error_code>> http_exchange(
    boost::asio::ip::tcp::endpoint address,
    boost::beast::http::request<boost::beast::http::string_body> request,
    std::chrono::steady_clock::time_point deadline,
    std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

// GET on an unrouted path every 10 ms until any response arrives; false when `deadline` passed.
boost::asio::awaitable<bool> ping_server(boost::asio::ip::tcp::endpoint address,
                                         std::chrono::steady_clock::time_point deadline,
                                         std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

}  // namespace daq::server
