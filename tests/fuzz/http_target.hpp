// Fuzz target for the HTTP request path: the input is what one client sends on one connection
// (request line, header fields, query string, body, perhaps several pipelined requests) to a
// live service with the API's routes, running workers, and a directory of its own to record
// in. The service must answer with HTTP responses or close the connection, never crash or
// hang, and serve the next connection. The query string of the first request is also decoded
// into the query models of the routes left out of the service (those that open devices or
// sockets, stop the workers or take 200 ms).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daq/server/runtime.hpp"
#include "daq/util/task.hpp"
#include "daq/web_api/connection_models.hpp"
#include "daq/web_api/extract.hpp"
#include "daq/web_api/models.hpp"
#include "daq/web_api/serve.hpp"

namespace vesk_fuzz {

class HttpTarget {
  public:
    // Small limits, so that refusals are reached by small inputs.
    static constexpr daq::web_api::ServiceLimits kLimits{4096, std::chrono::seconds(5),
                                                         std::chrono::seconds(5)};

    HttpTarget()
        : root_(std::filesystem::temp_directory_path() /
                ("vesk_fuzz_http." + std::to_string(::getpid()))) {
        std::filesystem::create_directories(root_);
        auto listener = daq::web_api::bind_listener(
            runtime_.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
        check(listener.has_value());
        acceptor_.emplace(std::move(*listener));
        port_ = acceptor_->local_endpoint().port();
        auto state = daq::web_api::make_server_state(root_);
        workers_ = daq::util::spawn_task(runtime_.executor(), state.workers->run(), "workers");
        service_ = daq::util::spawn_task(
            runtime_.executor(),
            daq::web_api::serve_router(*acceptor_, std::make_shared<daq::web_api::Router>(routes()),
                                       state, kLimits),
            "service");
    }

    ~HttpTarget() {
        service_.abort();
        workers_.abort();
        service_.wait_for(std::chrono::seconds(5));
        workers_.wait_for(std::chrono::seconds(5));
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    HttpTarget(const HttpTarget&) = delete;
    HttpTarget& operator=(const HttpTarget&) = delete;

    int operator()(const std::uint8_t* data, std::size_t size) {
        std::string_view input(reinterpret_cast<const char*>(data), size);
        decode_left_out_queries(input);
        std::string answer = exchange(input);
        check(answer.empty() || answer.starts_with("HTTP/1."));
        return 0;
    }

    // Sends the input on a new connection, ends the sending side, and reads everything the
    // service sends back until it closes; a service that neither answers nor closes within
    // 10 s fails the check.
    std::string exchange(std::string_view input) const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        check(fd >= 0);
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        for (std::size_t sent = 0; sent < input.size();) {
            auto n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;  // the service closed early, after refusing the request
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        std::string answer;
        char buffer[16 * 1024];
        for (;;) {
            auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0)
                check(errno == ECONNRESET);  // a timeout is a hang
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return answer;
    }

  private:
    static void check(bool ok) {
        if (!ok)
            std::abort();
    }

    static bool left_out(std::string_view path) {
        return path.starts_with("/connection/") || path == "/server/shutdown" ||
               path == "/server/debug-info";
    }

    static std::vector<daq::web_api::Route> routes() {
        std::vector<daq::web_api::Route> kept;
        for (auto& route : daq::web_api::api_routes())
            if (!left_out(route.path))
                kept.push_back(std::move(route));
        return kept;
    }

    static void decode_left_out_queries(std::string_view input) {
        namespace api = daq::web_api;
        auto line = input.substr(0, input.find('\n'));
        auto target = line.substr(line.find(' ') + 1);
        auto query = api::split_target(target.substr(0, target.find(' '))).query;
        (void)api::extract_query<api::UdpConnectionAddress>(query);
        (void)api::extract_query<api::SerialConfiguration>(query);
        (void)api::extract_query<api::D2xxConfiguration>(query);
        (void)api::extract_query<api::D3xxConfiguration>(query);
    }

    std::filesystem::path root_;
    daq::server::Runtime runtime_{2};
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    daq::util::TaskHandle workers_;
    daq::util::TaskHandle service_;
};

// The libFuzzer form: one service for the whole run.
inline int http_request(const std::uint8_t* data, std::size_t size) {
    static HttpTarget target;
    return target(data, size);
}

}  // namespace vesk_fuzz
