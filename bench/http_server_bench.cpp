// Requests per second and latency of an unrouted GET over keep-alive connections, served by
// our HTTP service and, as the reference, by a minimal Beast "hello" server on an identical
// runtime. Load comes from wrk on loopback, one short run each; the same load over HTTP/2
// (prior knowledge, one stream at a time per connection) comes from h2load.
//
// Usage: http_server_bench [seconds=5] [connections=32]
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "daq/server/runtime.hpp"
#include "daq/util/task.hpp"
#include "daq/web_api/serve.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The reference: the smallest keep-alive Beast server, one coroutine per connection.
asio::awaitable<void> hello_session(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        auto [read_error, n] = co_await http::async_read(socket, buffer, request, kTuple);
        if (read_error)
            break;
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "text/plain");
        response.body() = "Hello";
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        auto [write_error, m] = co_await http::async_write(socket, response, kTuple);
        if (write_error || !response.keep_alive())
            break;
    }
}

asio::awaitable<void> hello_server(tcp::acceptor& acceptor, asio::io_context& io) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(io.get_executor(), kTuple);
        if (error)
            co_return;
        socket.set_option(tcp::no_delay(true));
        daq::util::spawn_task(io.get_executor(), hello_session(std::move(socket)), "hello");
    }
}

unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

struct LoadFigures {
    double requests_per_second = 0;
    std::string latency;  // as the load generator reports it
};

std::string run_command(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    if (!pipe)
        return output;
    char chunk[4096];
    while (auto n = std::fread(chunk, 1, sizeof chunk, pipe.get()))
        output.append(chunk, n);
    return output;
}

std::string matched(const std::string& output, const char* pattern) {
    std::smatch match;
    return std::regex_search(output, match, std::regex(pattern)) ? match[1].str() : "?";
}

constexpr const char* kPath = "/the/route/does/not/matter";

// Runs a load generator: its output and the request rate it reports, or none without one.
std::optional<std::pair<std::string, double>> run_load(const char* tool,
                                                       const std::string& arguments,
                                                       const char* rate_pattern) {
    auto output = run_command(fmt::format("{} {} 2>&1", tool, arguments));
    auto rate = matched(output, rate_pattern);
    if (rate == "?") {
        std::fprintf(stderr, "unexpected %s output:\n%s\n", tool, output.c_str());
        return std::nullopt;
    }
    return std::pair{std::move(output), std::stod(rate)};
}

std::optional<LoadFigures> run_wrk(unsigned short port, int seconds, int connections) {
    auto run = run_load("wrk",
                        fmt::format("-t2 -c{} -d{}s --latency http://127.0.0.1:{}{}", connections,
                                    seconds, port, kPath),
                        R"(Requests/sec:\s+([0-9.]+))");
    if (!run)
        return std::nullopt;
    const auto& [output, rate] = *run;
    return LoadFigures{rate,
                       fmt::format("p50 {:>8}   p99 {:>8}", matched(output, R"(\s50%\s+(\S+))"),
                                   matched(output, R"(\s99%\s+(\S+))"))};
}

// The same load over HTTP/2: h2load reports the mean and spread of request times, not
// percentiles.
std::optional<LoadFigures> run_h2load(unsigned short port, int seconds, int connections) {
    auto run = run_load(
        "h2load",
        fmt::format("-t2 -c{} -m1 -D {} http://127.0.0.1:{}{}", connections, seconds, port, kPath),
        R"(finished in [0-9.]+\w+, ([0-9.]+) req/s)");
    if (!run)
        return std::nullopt;
    const auto& [output, rate] = *run;
    const char* times = R"(time for request:\s+\S+\s+\S+\s+(\S+)\s+(\S+))";
    std::smatch match;
    std::regex_search(output, match, std::regex(times));
    return LoadFigures{rate, fmt::format("mean {:>7}   sd {:>8}", match[1].str(), match[2].str())};
}

void print_row(const char* name, const LoadFigures& f) {
    std::printf("%-28s %12.0f req/s   %s\n", name, f.requests_per_second, f.latency.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 32;
    if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
        std::puts("http_server_bench: wrk is not installed (scripts/setup.sh installs it)");
        return 0;
    }
    const unsigned threads = std::thread::hardware_concurrency();
    std::printf(
        "HTTP/1.1 keep-alive, unrouted GET, %d connections, %d s per run, %u runtime "
        "threads, wrk -t2 on the same host\n",
        connections, seconds, threads);

    const bool have_h2load = std::system("command -v h2load >/dev/null 2>&1") == 0;
    std::optional<LoadFigures> ours, ours_http2, reference;
    {
        daq::server::Runtime runtime(threads);
        const auto port = free_port();
        tcp::endpoint address(asio::ip::make_address("127.0.0.1"), port);
        auto service = daq::util::spawn_task(
            runtime.executor(), daq::web_api::serve_forever(address, "/tmp"), "service");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ours = run_wrk(port, seconds, connections);
        if (have_h2load)
            ours_http2 = run_h2load(port, seconds, connections);
        service.abort();
        service.wait_for(std::chrono::seconds(2));
    }
    {
        daq::server::Runtime runtime(threads);
        tcp::acceptor acceptor(runtime.context(), {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = acceptor.local_endpoint().port();
        auto server = daq::util::spawn_task(runtime.executor(),
                                            hello_server(acceptor, runtime.context()), "hello");
        reference = run_wrk(port, seconds, connections);
        server.abort();
        server.wait_for(std::chrono::seconds(2));
    }
    if (!ours || !reference)
        return 1;
    print_row("veskdaq_rs service (404)", *ours);
    print_row("minimal Beast hello (200)", *reference);
    std::printf("ratio: %.1f %% of the reference (aim >= 80 %%)\n",
                100.0 * ours->requests_per_second / reference->requests_per_second);
    if (ours_http2) {
        print_row("veskdaq_rs service, HTTP/2", *ours_http2);
        std::printf("HTTP/2: %.1f %% of HTTP/1.1 on the same service and load\n",
                    100.0 * ours_http2->requests_per_second / ours->requests_per_second);
    } else {
        std::puts("HTTP/2: h2load is not installed (scripts/setup.sh installs nghttp2-client)");
    }
    return 0;
}
