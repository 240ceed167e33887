// Requests per second and latency of an unrouted GET over keep-alive connections, served by
// our HTTP service over HTTP/1.1 and, as the reference, by a minimal Beast "hello" server on an
// identical runtime (wrk); then the same GET with the same client load over HTTP/2 (prior
// knowledge) and over HTTP/1.1 from one client, h2load, so that the two protocols are compared
// like for like. Last, the latency of GET /acq/list alone and while clients poll
// GET /server/debug-info back to back (its CPU sampling must hold no thread the acquisition
// endpoints need). Load comes from loopback, one short run each.
//
// Usage: http_server_bench [seconds=5] [connections=32]
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daq/server/runtime.hpp"
#include "daq/util/task.hpp"
#include "daq/web_api/serve.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a closed connection is an ordinary loop exit in the coroutines below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The reference: the smallest keep-alive Beast server, one coroutine per connection.
asio::awaitable<void> hello_session(tcp::socket socket) {
    // Lives across requests because a read may take in bytes beyond the current message; those
    // belong to the next request on the connection and would be lost with a fresh buffer.
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        auto [read_error, n] = co_await http::async_read(socket, buffer, request, kTuple);
        if (read_error)
            break;
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "text/plain");
        response.body() = "Hello";
        // The response follows the client's wish to keep the connection. prepare_payload then sets
        // the Content-Length, which lets the client find the end of the body while the connection
        // stays open.
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        auto [write_error, m] = co_await http::async_write(socket, response, kTuple);
        if (write_error || !response.keep_alive())
            break;
    }
}

// Accepts until an error and starts one detached session per connection. Both parameters are
// references, so the acceptor and context must outlive this coroutine; main holds them in the
// block that also stops the server.
asio::awaitable<void> hello_server(tcp::acceptor& acceptor, asio::io_context& io) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(io.get_executor(), kTuple);
        if (error)
            co_return;
        // Switches off Nagle's algorithm, so a small response is not held back waiting for an
        // acknowledgement.
        socket.set_option(tcp::no_delay(true));
        daq::util::spawn_task(io.get_executor(), hello_session(std::move(socket)), "hello");
    }
}

// What one load run measured: the request rate and two latency figures, as the tool names them.
struct LoadFigures {
    double requests_per_second = 0;
    std::string latency_a, latency_b;  // wrk: p50, p99; h2load: mean, max
};

std::string output_of(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    if (!pipe)
        return output;
    char chunk[4096];
    while (auto n = std::fread(chunk, 1, sizeof chunk, pipe.get()))
        output.append(chunk, n);
    return output;
}

std::string first_match(const std::string& output, const char* pattern) {
    std::smatch match;
    return std::regex_search(output, match, std::regex(pattern)) ? std::string(match[1]) : "";
}

std::optional<LoadFigures> run_wrk(unsigned short port, const std::string& path, int seconds,
                                   int connections) {
    auto output = output_of(fmt::format("wrk -t2 -c{} -d{}s --latency http://127.0.0.1:{}{} 2>&1",
                                        connections, seconds, port, path));
    auto rate = first_match(output, R"(Requests/sec:\s+([0-9.]+))");
    if (rate.empty()) {
        std::fprintf(stderr, "unexpected wrk output:\n%s\n", output.c_str());
        return std::nullopt;
    }
    return LoadFigures{std::stod(rate), first_match(output, R"(\s50%\s+(\S+))"),
                       first_match(output, R"(\s99%\s+(\S+))")};
}

// h2load speaks HTTP/2 with prior knowledge to an http:// address, HTTP/1.1 with `--h1`; one
// request in flight per connection, as wrk keeps.
std::optional<LoadFigures> run_h2load(unsigned short port, bool http2, int seconds,
                                      int connections) {
    auto output =
        output_of(fmt::format("h2load {} -t2 -c{} -m1 -D{} --warm-up-time=1 "
                              "http://127.0.0.1:{}/the/route/does/not/matter 2>&1",
                              http2 ? "" : "--h1", connections, seconds, port));
    auto rate = first_match(output, R"(finished in [0-9.]+s, ([0-9.]+) req/s)");
    if (rate.empty()) {
        std::fprintf(stderr, "unexpected h2load output:\n%s\n", output.c_str());
        return std::nullopt;
    }
    std::smatch times;
    std::regex_search(output, times, std::regex(R"(time for request:\s+(\S+)\s+(\S+)\s+(\S+))"));
    return LoadFigures{std::stod(rate), times.size() > 3 ? std::string(times[3]) : "",
                       times.size() > 2 ? std::string(times[2]) : ""};
}

void print_row(const char* name, const LoadFigures& f, const char* a, const char* b) {
    std::printf("%-44s %10.0f req/s   %s %8s   %s %8s\n", name, f.requests_per_second, a,
                f.latency_a.c_str(), b, f.latency_b.c_str());
}

// Clients that ask for the debug information back to back, each on a keep-alive connection of
// its own, until destroyed.
class DebugInfoPollers {
  public:
    DebugInfoPollers(unsigned short port, int clients) {
        for (int i = 0; i < clients; ++i)
            threads_.emplace_back([this, port] { poll(port); });
    }
    ~DebugInfoPollers() {
        stop_ = true;
        for (auto& thread : threads_)
            thread.join();
    }
    std::uint64_t answered() const { return answered_; }

  private:
    void poll(unsigned short port) {
        asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        http::request<http::empty_body> request{http::verb::get, "/server/debug-info", 11};
        request.set(http::field::host, "127.0.0.1");
        boost::beast::flat_buffer buffer;
        while (!ec && !stop_) {
            http::write(socket, request, ec);
            http::response<http::string_body> response;
            if (!ec)
                http::read(socket, buffer, response, ec);
            if (!ec)
                ++answered_;
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> answered_{0};
    std::vector<std::thread> threads_;
};

// Our service on `threads` runtime threads, serving `root`, for the length of a scope.
class Service {
  public:
    Service(unsigned threads, std::filesystem::path root) : runtime_(threads) {
        auto listener = daq::web_api::bind_listener(runtime_.context(),
                                                    {asio::ip::make_address("127.0.0.1"), 0});
        if (!listener)
            throw std::runtime_error("no port on loopback: " + listener.error().message());
        port_ = listener->local_endpoint().port();
        service_ = daq::util::spawn_task(
            runtime_.executor(),
            daq::web_api::serve_forever(std::move(*listener),
                                        daq::web_api::make_server_state(std::move(root)), {}),
            "service");
    }
    ~Service() {
        service_.abort();
        service_.wait_for(std::chrono::seconds(2));
    }
    unsigned short port() const { return port_; }

  private:
    daq::server::Runtime runtime_;
    unsigned short port_ = 0;
    daq::util::TaskHandle service_;
};

bool installed(const char* tool) {
    return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 32;
    if (!installed("wrk")) {
        std::puts("http_server_bench: wrk is not installed (scripts/setup.sh installs it)");
        return 0;
    }
    const unsigned threads = daq::server::usable_cores();
    std::printf(
        "unrouted GET over keep-alive connections, %d connections, %d s per run, %u runtime "
        "threads on %u cores, load tools with 2 threads on the same host\n",
        connections, seconds, threads, std::thread::hardware_concurrency());

    std::optional<LoadFigures> ours, reference, h1, h2;
    {
        Service service(threads, "/tmp");
        ours = run_wrk(service.port(), "/the/route/does/not/matter", seconds, connections);
        if (installed("h2load")) {
            h1 = run_h2load(service.port(), false, seconds, connections);
            h2 = run_h2load(service.port(), true, seconds, connections);
        }
    }
    {
        daq::server::Runtime runtime(threads);
        tcp::acceptor acceptor(runtime.context(), {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = acceptor.local_endpoint().port();
        auto server = daq::util::spawn_task(runtime.executor(),
                                            hello_server(acceptor, runtime.context()), "hello");
        reference = run_wrk(port, "/the/route/does/not/matter", seconds, connections);
        server.abort();
        server.wait_for(std::chrono::seconds(2));
    }
    if (!ours || !reference)
        return 1;
    print_row("HTTP/1.1 veskdaq_rs service (404), wrk", *ours, "p50", "p99");
    print_row("HTTP/1.1 minimal Beast hello (200), wrk", *reference, "p50", "p99");
    std::printf("ratio: %.1f %% of the reference (aim >= 80 %%)\n",
                100.0 * ours->requests_per_second / reference->requests_per_second);
    if (h1 && h2) {
        print_row("HTTP/1.1 veskdaq_rs service (404), h2load", *h1, "mean", "max");
        print_row("HTTP/2   veskdaq_rs service (404), h2load", *h2, "mean", "max");
        std::printf("ratio: HTTP/2 at %.1f %% of HTTP/1.1 with the same client\n",
                    100.0 * h2->requests_per_second / h1->requests_per_second);
    } else {
        std::puts("HTTP/2: h2load is not installed (scripts/setup.sh installs it)");
    }

    // The acquisition list, alone and while clients poll the debug information.
    constexpr int kPollers = 32;
    constexpr int kListClients = 4;
    const auto root = std::filesystem::temp_directory_path() / "http_server_bench_root";
    std::filesystem::create_directories(root / "run1");
    std::ofstream(root / "run1" / "metadata.yml") << "params: {}\nregisters: {}\n";
    Service service(threads, root);
    auto alone = run_wrk(service.port(), "/acq/list", seconds, kListClients);
    std::optional<LoadFigures> polled;
    std::uint64_t polls = 0;
    {
        DebugInfoPollers pollers(service.port(), kPollers);
        polled = run_wrk(service.port(), "/acq/list", seconds, kListClients);
        polls = pollers.answered();
    }
    std::filesystem::remove_all(root);
    if (!alone || !polled)
        return 1;
    std::printf(
        "GET /acq/list from %d connections, alone and while %d clients poll "
        "GET /server/debug-info back to back (%.1f polls/s answered)\n",
        kListClients, kPollers, static_cast<double>(polls) / seconds);
    print_row("GET /acq/list alone, wrk", *alone, "p50", "p99");
    print_row("GET /acq/list beside debug-info polls, wrk", *polled, "p50", "p99");
    return 0;
}
