// What a deadline on every read and write of a connection costs, as the HTTP sessions keep one:
// loopback echo round trips of 64 bytes served with no deadline (the reference), with the
// library's per-operation deadline (`beast::tcp_stream::expires_after`, a timer set and
// cancelled for each operation) and with the sessions' Watchdog (one timer per connection;
// arming a limit is a few stores). Each server read and write is armed with a 30 s limit that
// never passes, so the figures are the bookkeeping alone.
//
// Usage: deadline_bench [round_trips_per_connection=20000]
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "daq/web_api/watchdog.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMessageBytes = 64;
constexpr auto kLimit = std::chrono::seconds(30);
constexpr int kRepeats = 3;  // the best of these runs counts

using Message = std::array<char, kMessageBytes>;

enum class Deadline { None, PerOperation, Watchdog };

asio::awaitable<void> echo_without_deadline(tcp::socket socket) {
    Message message{};
    for (;;) {
        auto [read_error, n] = co_await asio::async_read(socket, asio::buffer(message), kTuple);
        if (read_error)
            co_return;
        auto [write_error, m] = co_await asio::async_write(socket, asio::buffer(message), kTuple);
        if (write_error)
            co_return;
    }
}

asio::awaitable<void> echo_with_per_operation_deadline(tcp::socket socket) {
    boost::beast::tcp_stream stream(std::move(socket));
    Message message{};
    for (;;) {
        stream.expires_after(kLimit);
        auto [read_error, n] = co_await asio::async_read(stream, asio::buffer(message), kTuple);
        if (read_error)
            co_return;
        stream.expires_after(kLimit);
        auto [write_error, m] = co_await asio::async_write(stream, asio::buffer(message), kTuple);
        if (write_error)
            co_return;
    }
}

asio::awaitable<void> echo_with_watchdog(tcp::socket socket) {
    daq::web_api::Watchdog watchdog(co_await asio::this_coro::executor, socket, kLimit);
    Message message{};
    for (;;) {
        auto [read_error, n] = co_await daq::web_api::within(
            watchdog, kLimit, asio::async_read(socket, asio::buffer(message), kTuple));
        if (read_error)
            co_return;
        auto [write_error, m] = co_await daq::web_api::within(
            watchdog, kLimit, asio::async_write(socket, asio::buffer(message), kTuple));
        if (write_error)
            co_return;
    }
}

asio::awaitable<void> echo(tcp::socket socket, Deadline deadline) {
    switch (deadline) {
        case Deadline::None:
            co_await echo_without_deadline(std::move(socket));
            break;
        case Deadline::PerOperation:
            co_await echo_with_per_operation_deadline(std::move(socket));
            break;
        case Deadline::Watchdog:
            co_await echo_with_watchdog(std::move(socket));
            break;
    }
}

// Sends `round_trips` messages one after another, each after the echo of the one before.
asio::awaitable<void> client(tcp::socket socket, int round_trips) {
    Message message{};
    for (int i = 0; i < round_trips; ++i) {
        auto [write_error, m] = co_await asio::async_write(socket, asio::buffer(message), kTuple);
        auto [read_error, n] = co_await asio::async_read(socket, asio::buffer(message), kTuple);
        if (write_error || read_error)
            std::abort();  // loopback does not fail: a broken run must not print figures
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Seconds for `connections` connections to make `round_trips` round trips each, concurrently,
// on a runtime of `threads` threads.
double run(Deadline deadline, int threads, int connections, int round_trips) {
    asio::io_context io(threads);
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    for (int c = 0; c < connections; ++c) {
        tcp::socket near(asio::make_strand(io));
        near.connect(acceptor.local_endpoint());
        near.set_option(tcp::no_delay(true));
        tcp::socket far = acceptor.accept(asio::make_strand(io));
        far.set_option(tcp::no_delay(true));
        auto executor = far.get_executor();
        asio::co_spawn(executor, echo(std::move(far), deadline), asio::detached);
        executor = near.get_executor();
        asio::co_spawn(executor, client(std::move(near), round_trips), asio::detached);
    }
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : pool)
        thread.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double best_of(Deadline deadline, int threads, int connections, int round_trips) {
    double best = run(deadline, threads, connections, round_trips);
    for (int i = 1; i < kRepeats; ++i)
        best = std::min(best, run(deadline, threads, connections, round_trips));
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int round_trips = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int threads = std::min(cores, 4);
    const int connections = threads * 4;
    fmt::print(
        "deadline_bench: {} threads of {} cores, {} connections, {} round trips each, "
        "best of {}\n",
        threads, cores, connections, round_trips, kRepeats);
    const double operations = 2.0 * connections * round_trips;  // server reads and writes
    const double none = best_of(Deadline::None, threads, connections, round_trips);
    fmt::print("  {:<38} {:>8.0f} ns per server operation (reference)\n", "no deadline",
               none / operations * 1e9);
    for (auto [deadline, label] :
         {std::pair{Deadline::PerOperation, "per-operation deadline (tcp_stream)"},
          std::pair{Deadline::Watchdog, "watchdog (one timer per connection)"}}) {
        const double seconds = best_of(deadline, threads, connections, round_trips);
        fmt::print(
            "  {:<38} {:>8.0f} ns per server operation, {:+.0f} ns for the deadline, "
            "{:.2f}x the reference\n",
            label, seconds / operations * 1e9, (seconds - none) / operations * 1e9, seconds / none);
    }
    return 0;
}
