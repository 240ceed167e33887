// The acquisition server as Python sees it: an address, an output directory and a runtime on
// which the HTTP service runs between `start()` and `stop()`.
// Thread-safe: `start` and `stop` take the object exclusively; the others may run meanwhile.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daq/logging/error.hpp"
#include "daq/server/runtime.hpp"
#include "daq/util/task.hpp"

namespace daq::server {

using namespace std::chrono_literals;

// The longest time `start()` waits for the service to answer.
inline constexpr auto SERVER_BRINGUP_TIMEOUT = 1s;
// The longest time `stop()` waits for the answer to its shutdown request.
inline constexpr auto SERVER_SHUTDOWN_REQUEST_TIMEOUT = 10s;

struct StartError {
    enum class Kind { Logging, Unresponsive };
    Kind kind;
    logging::Error logging_error;  // for Logging

    // "Server is unresponsive", or the logging error's display text.
    std::string display() const;
};

class Server {
  public:
    // `host` must be an IP literal (IPv6 in brackets); the error is the parser's text.
    static std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_address(
        std::string_view host, std::uint16_t port);

    Server(boost::asio::ip::tcp::endpoint address, std::filesystem::path output_directory,
           unsigned threads = std::thread::hardware_concurrency());
    ~Server();

    // Installs logging (once per process), spawns the service and waits until it answers. A
    // service from an earlier `start()` still running is stopped first.
    std::expected<void, StartError> start();
    // Asks the service to shut down (bounded wait), then aborts it. Never fails.
    void stop();
    // False without network activity when not started; otherwise whether a TCP connection to
    // the address succeeds.
    bool is_running() const;

    const boost::asio::ip::tcp::endpoint& address() const { return address_; }
    const std::filesystem::path& output_directory() const { return output_directory_; }

  private:
    void stop_locked();

    boost::asio::ip::tcp::endpoint address_;
    std::filesystem::path output_directory_;
    std::unique_ptr<Runtime> runtime_;
    mutable std::mutex mutex_;
    std::optional<util::TaskHandle> service_;
};

}  // namespace daq::server
