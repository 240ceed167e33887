/*
 * Makes single HTTP/1.1 exchanges as coroutines, each on a fresh connection. http_request builds
 * the bodiless message and http_exchange connects, writes and reads, while ping_server repeats the
 * request until something answers. Failures come back as error codes, which is what lets the probe
 * treat them as a cue to retry.
 */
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

#include "daq/util/socket_address.hpp"

namespace daq::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::awaitable<std::expected<unsigned, boost::system::error_code>> http_request(
    asio::ip::tcp::endpoint address, http::verb method, std::string target,
    std::chrono::steady_clock::time_point deadline) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, util::format_socket_address(address));
    request.content_length(0);
    return http_exchange(address, std::move(request), deadline);
}

asio::awaitable<std::expected<unsigned, boost::system::error_code>> http_exchange(
    asio::ip::tcp::endpoint address, http::request<http::string_body> request,
    std::chrono::steady_clock::time_point deadline) {
    // Completions yield the error code as a value, so a refused connection or a timeout does not
    // throw.
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // Set once, so connecting, writing and reading share one time budget rather than getting one
    // each.
    stream.expires_at(deadline);
    auto [connect_error] = co_await stream.async_connect(address, tuple);
    if (connect_error)
        co_return std::unexpected(connect_error);

    auto [write_error, written] = co_await http::async_write(stream, request, tuple);
    if (write_error)
        co_return std::unexpected(write_error);

    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    auto [read_error, read] = co_await http::async_read(stream, buffer, response, tuple);
    if (read_error)
        co_return std::unexpected(read_error);
    // The response is already complete, so an error while closing must not change the result.
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return response.result_int();
}

asio::awaitable<bool> ping_server(asio::ip::tcp::endpoint address,
                                  std::chrono::steady_clock::time_point deadline) {
    const std::string target = "/the/route/does/not/matter";
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        // The status is not looked at: a 404 proves readiness as well as a 200.
        auto answer = co_await http_request(address, http::verb::get, target, deadline);
        if (answer)
            co_return true;
        // Checked after the attempt, so at least one request is tried even with a deadline already
        // past.
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        // A refused connection fails at once; without the pause this loop would spin.
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace daq::server
