// The acquisition server as Python sees it: an address, an output directory and a runtime on
// which the HTTP service runs between `start()` and `stop()`.
// Thread-safe: `start` and `stop` take the object exclusively; the others may run meanwhile.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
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
#include "daq/web_api/access.hpp"
#include "daq/web_api/service_limits.hpp"
#include "daq/web_api/tls_context.hpp"
#include "daq/workers/workers.hpp"

namespace daq::server {

using namespace std::chrono_literals;

// The longest time `start()` waits for the service to answer.
inline constexpr auto kBringupTimeout = 1s;
// The longest time `stop()` waits for the answer to its shutdown request.
inline constexpr auto kShutdownRequestTimeout = 10s;

// Who may use the service. Without a token file every client may do everything, which is
// refused on an address other than loopback unless `no_auth` says so explicitly.
struct AccessSettings {
    std::optional<std::filesystem::path> token_file;  // read at each start()
    bool no_auth = false;
};

struct [[nodiscard]] StartError {
    enum class Kind { Logging, Bind, Unresponsive, TokenFile, Unprotected };
    Kind kind;
    logging::Error logging_error{};          // for Logging
    boost::system::error_code bind_error{};  // for Bind
    std::string bind_address{};              // for Bind and Unprotected
    std::string reason{};                    // for TokenFile: what is wrong with the file

    // "Server is unresponsive", "error binding to {address}: {cause}", the token file's fault,
    // why an open service is refused on the address, or the logging error's display text.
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
           workers::WorkersSettings workers = {}, AccessSettings access = {},
           metrics::AlarmSettings alarms = {});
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

    // Serves TLS only from the next `start()` on, with this certificate and key; the error says
    // which file cannot be used (the setting is unchanged then).
    std::expected<void, std::string> use_tls(web_api::TlsFiles files);
    // Reads the certificate and key again for the connections made from now on; on failure the
    // pair in use stays. An error also when TLS is not in use.
    std::expected<void, std::string> reload_tls();
    bool uses_tls() const { return tls_ != nullptr; }

    // The address served. Asked for port 0, the port the system chose when the service last
    // started (0 before the first start).
    boost::asio::ip::tcp::endpoint address() const {
        const std::uint16_t bound = bound_port_.load(std::memory_order_relaxed);
        return {address_.address(), bound != 0 ? bound : address_.port()};
    }
    const std::filesystem::path& output_directory() const { return output_directory_; }

  private:
    void stop_locked();
    // The client side of the requests the server makes to its own service: none without TLS.
    std::shared_ptr<boost::asio::ssl::context> own_client_tls() const;
    // The access control of a new service, or why it may not start.
    std::expected<std::shared_ptr<web_api::Access>, StartError> prepare_access();

    boost::asio::ip::tcp::endpoint address_;  // as asked
    std::atomic<std::uint16_t> bound_port_{0};
    std::filesystem::path output_directory_;
    web_api::ServiceLimits limits_;
    workers::WorkersSettings workers_settings_;
    AccessSettings access_settings_;
    std::string server_secret_;  // the running service's own admin token, for stop()
    metrics::AlarmSettings alarm_settings_;
    std::unique_ptr<Runtime> runtime_;
    mutable std::mutex mutex_;
    std::optional<util::TaskHandle> service_;
    std::shared_ptr<workers::Workers> workers_;  // those of the running service
    std::shared_ptr<web_api::TlsContext> tls_;   // set before start(), then only reloaded
};

}  // namespace daq::server
