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
#include "daq/metrics/alarm_rules.hpp"
#include "daq/server/runtime.hpp"
#include "daq/util/task.hpp"
#include "daq/web_api/service_limits.hpp"
#include "daq/workers/workers.hpp"

namespace daq::server {

using namespace std::chrono_literals;

// The longest time `start()` waits for the service to answer.
inline constexpr auto kBringupTimeout = 1s;
// The longest time `stop()` waits for the answer to its shutdown request.
inline constexpr auto kShutdownRequestTimeout = 10s;

struct [[nodiscard]] StartError {
    enum class Kind { Logging, Bind, Unresponsive };
    Kind kind;
    logging::Error logging_error{};          // for Logging
    boost::system::error_code bind_error{};  // for Bind
    std::string bind_address{};              // for Bind

    // "Server is unresponsive", "error binding to {address}: {cause}", or the logging error's
    // display text.
    std::string display() const;
    std::string_view debug() const;  // "Unresponsive", ...
};

class Server {
  public:
    // `host` must be an IP literal (IPv6 in brackets); the error is the parser's text.
    static std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_address(
        std::string_view host, std::uint16_t port);

    // `workers` applies to the workers of every service started, `alarms` to its monitor
    // (valid settings: metrics::AlarmSettings::invalid).
    Server(boost::asio::ip::tcp::endpoint address, std::filesystem::path output_directory,
           web_api::ServiceLimits limits = {}, unsigned threads = usable_cores(),
           workers::WorkersSettings workers = {}, metrics::AlarmSettings alarms = {});
    ~Server();

    // Installs logging (once per process), binds the address, spawns the service and waits
    // until it answers. A service from an earlier `start()` still running is stopped first.
    std::expected<void, StartError> start();
    // Asks the service to shut down (bounded wait) unless its workers have stopped already,
    // then aborts it. Never fails.
    void stop();
    // False without network activity when not started; otherwise whether a TCP connection to
    // the address succeeds.
    bool is_running() const;
    // Waits until the service's workers have stopped (PUT /server/shutdown, or an interrupt
    // signal) or nothing runs; false when `timeout` passed first. Does not block start or stop.
    bool wait_for_shutdown(std::chrono::steady_clock::duration timeout) const;

    const boost::asio::ip::tcp::endpoint& address() const { return address_; }
    const std::filesystem::path& output_directory() const { return output_directory_; }

  private:
    void stop_locked();

    boost::asio::ip::tcp::endpoint address_;
    std::filesystem::path output_directory_;
    web_api::ServiceLimits limits_;
    workers::WorkersSettings workers_settings_;
    metrics::AlarmSettings alarm_settings_;
    std::unique_ptr<Runtime> runtime_;
    mutable std::mutex mutex_;
    std::optional<util::TaskHandle> service_;
    std::shared_ptr<workers::Workers> workers_;  // those of the running service
};

}  // namespace daq::server
