/*
 * Gives the D3XX kind the same operations as the other transports while calling no library
 * function: each one fails with a fixed error kind. Opening fails before any connection is built,
 * and the variant with a time limit repeats that attempt with growing pauses. The device
 * operations still take the mutex before they fail, so they wait their turn behind whoever holds
 * it.
 */
#include "daq/connection/d3xx_connection.hpp"

#include "daq/connection/log_targets.hpp"
#include "logging/debug_form.hpp"
#include "logging/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace daq {

namespace asio = boost::asio;
using logging::Level;
using Kind = ConnectionError::Kind;

asio::awaitable<D3xxConnection::Result<D3xxConnection>> D3xxConnection::open(
    std::string serial_number, const logging::Span* parent) {
    auto span = logging::explicit_span(kD3xxTarget, "new",
                                       {{"_serial", logging::debug_quote(serial_number)}}, parent);
    log_in(span, Level::Error, "D3XX connections are only supported on Windows");
    span.fail(ConnectionError(Kind::OpenFailed).display());
    co_return std::unexpected(Kind::OpenFailed);
}

asio::awaitable<D3xxConnection::Result<D3xxConnection>> D3xxConnection::open_with_timeout(
    std::string serial_number, std::chrono::nanoseconds limit) {
    auto span = logging::explicit_span(kD3xxTarget, "new_with_timeout",
                                       {{"serial", logging::debug_quote(serial_number)},
                                        {"timeout", logging::debug_duration(limit)}},
                                       nullptr);
    // The serial number is copied into each attempt because the retries need it again. The span
    // lives in this frame for the whole loop, so it can be the parent of every attempt.
    auto first = co_await open(serial_number, &span);
    if (first)
        co_return first;

    // With a limit of 100 ms, retries come about 30 ms and 90 ms after the first attempt. The next
    // pause of 90 ms would end near 180 ms, so the timer stops at 100 ms and the call fails
    // without another try.
    auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int attempt = 1;; ++attempt) {
        auto wake = std::chrono::steady_clock::now() + attempt * std::chrono::milliseconds(30);
        // The limit runs out during this wait: give up when it does.
        bool last = wake >= deadline;
        // Never sleeps past the deadline. A limit of zero puts it in the past already, so the wait
        // ends at once and no retry is made.
        timer.expires_at(last ? deadline : wake);
        co_await timer.async_wait(asio::use_awaitable);
        if (last)
            break;
        if (auto again = co_await open(serial_number, &span))
            co_return again;
    }
    span.fail(first.error().display());
    // Errors from the retries are dropped; the caller and the span both get the first one.
    co_return first;
}

asio::awaitable<D3xxConnection::Result<D3xxConnectionInfo>> D3xxConnection::info() const {
    auto span = logging::explicit_span(kD3xxTarget, "info", {}, nullptr);
    auto guard = co_await inner_->mutex.lock();
    span.fail(ConnectionError(Kind::Other).display());  // the library is not loaded
    co_return std::unexpected(Kind::Other);
}

asio::awaitable<D3xxConnection::Result<void>> D3xxConnection::set_timeouts(
    std::chrono::nanoseconds read, std::chrono::nanoseconds write) const {
    auto span = logging::explicit_span(
        kD3xxTarget, "set_timeouts",
        {{"read", logging::debug_duration(read)}, {"write", logging::debug_duration(write)}},
        nullptr);
    // The durations are only logged, not checked, so the outcome is the same whatever their
    // values.
    auto guard = co_await inner_->mutex.lock();
    span.fail(ConnectionError(Kind::ConfigureFailed).display());
    co_return std::unexpected(Kind::ConfigureFailed);
}

asio::awaitable<D3xxConnection::Result<std::size_t>> D3xxConnection::send(
    std::span<const std::uint8_t>) const {
    auto guard = co_await inner_->mutex.lock();
    // TimedOut is also what the D2XX kind returns for a failed write, so callers handle both
    // alike.
    co_return std::unexpected(Kind::TimedOut);
}

// Blocks the thread only while waiting for the mutex; the buffer is left untouched.
D3xxConnection::Result<std::size_t> D3xxConnection::read_blocking(std::span<std::uint8_t>) const {
    auto guard = inner_->mutex.lock_blocking();
    return std::unexpected(Kind::Other);
}

std::string D3xxConnection::debug() const {
    // Prints the handle's address, not what it points to, so a null handle is fine here.
    const std::string device =
        logging::debug_tuple("D3xxDevice", fmt::format("{}", inner_->handle));
    return logging::debug_struct(
        "D3xxConnection",
        {{"inner", debug_mutex(device)}, logging::debug_field("serial_number", serial_number_)});
}

}  // namespace daq
