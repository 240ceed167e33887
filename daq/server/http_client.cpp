#include "daq/server/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "daq/util/socket_address.hpp"

namespace daq::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Writes `request` on a connected `stream` and reads the response's status.
template <class Stream>
asio::awaitable<std::expected<unsigned, boost::system::error_code>> status_of(
    Stream& stream, const http::request<http::string_body>& request) {
    auto [write_error, written] = co_await http::async_write(stream, request, kTuple);
    if (write_error)
        co_return std::unexpected(write_error);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    auto [read_error, read] = co_await http::async_read(stream, buffer, response, kTuple);
    if (read_error)
        co_return std::unexpected(read_error);
    co_return response.result_int();
}

}  // namespace

asio::awaitable<std::expected<unsigned, boost::system::error_code>> http_request(
    asio::ip::tcp::endpoint address, http::verb method, std::string target,
    std::chrono::steady_clock::time_point deadline, std::shared_ptr<asio::ssl::context> tls,
    std::string bearer) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, util::format_socket_address(address));
    request.content_length(0);
    if (!bearer.empty())
        request.set(http::field::authorization, "Bearer " + bearer);
    return http_exchange(address, std::move(request), deadline, std::move(tls));
}

asio::awaitable<std::expected<unsigned, boost::system::error_code>> http_exchange(
    asio::ip::tcp::endpoint address, http::request<http::string_body> request,
    std::chrono::steady_clock::time_point deadline, std::shared_ptr<asio::ssl::context> tls) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_at(deadline);
    auto [connect_error] = co_await stream.async_connect(address, kTuple);
    if (connect_error)
        co_return std::unexpected(connect_error);
    std::expected<unsigned, boost::system::error_code> status;
    if (!tls) {
        status = co_await status_of(stream, request);
    } else {
        beast::ssl_stream<beast::tcp_stream&> secure(stream, *tls);
        auto [handshake_error] =
            co_await secure.async_handshake(asio::ssl::stream_base::client, kTuple);
        if (handshake_error)
            co_return std::unexpected(handshake_error);
        status = co_await status_of(secure, request);
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return status;
}

asio::awaitable<bool> ping_server(asio::ip::tcp::endpoint address,
                                  std::chrono::steady_clock::time_point deadline,
                                  std::shared_ptr<asio::ssl::context> tls) {
    const std::string target = "/the/route/does/not/matter";
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto answer = co_await http_request(address, http::verb::get, target, deadline, tls);
        if (answer)
            co_return true;
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace daq::server
