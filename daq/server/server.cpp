#include "daq/server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include <fmt/format.h>

#include "common/error_table.hpp"
#include "daq/logging/log_handler.hpp"
#include "daq/server/http_client.hpp"
#include "daq/util/socket_address.hpp"
#include "daq/web_api/serve.hpp"
#include "logging/log.hpp"

namespace daq::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
// Not "veskdaq_rs::server": the Server is what the Python bindings drive, and log filters
// name it so (see daq/logging/target_filter.hpp).
constexpr std::string_view kTarget = "veskdaq_rs::bindings";

struct StartErrorFacts {
    StartError::Kind kind;
    std::string_view debug;
    std::string_view display;  // a format of the error's context: logging, address, cause
};

constexpr auto kStartErrorFacts =
    common::error_table<StartError::Kind::Unresponsive, StartErrorFacts>({
        {StartError::Kind::Logging, "Logging", "{logging}"},
        {StartError::Kind::Bind, "Bind", "error binding to {address}: {cause}"},
        {StartError::Kind::Unresponsive, "Unresponsive", "Server is unresponsive"},
    });

// Runs `task` on the runtime and blocks the calling thread until it finishes.
template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> task) {
    auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    return future.get();
}
}  // namespace

std::string StartError::display() const {
    return fmt::format(fmt::runtime(common::row_of(kStartErrorFacts, kind).display),
                       fmt::arg("logging", logging_error.display()),
                       fmt::arg("address", bind_address), fmt::arg("cause", bind_error.message()));
}

std::string_view StartError::debug() const {
    return common::row_of(kStartErrorFacts, kind).debug;
}

std::expected<asio::ip::tcp::endpoint, std::string> Server::parse_address(std::string_view host,
                                                                          std::uint16_t port) {
    return util::parse_socket_address(std::string(host) + ":" + std::to_string(port));
}

Server::Server(asio::ip::tcp::endpoint address, std::filesystem::path output_directory,
               web_api::ServiceLimits limits, unsigned threads, workers::WorkersSettings workers,
               metrics::AlarmSettings alarms)
    : address_(address),
      output_directory_(std::move(output_directory)),
      limits_(limits),
      workers_settings_(std::move(workers)),
      alarm_settings_(std::move(alarms)),
      runtime_(std::make_unique<Runtime>(threads)) {}

Server::~Server() {
    std::lock_guard lock(mutex_);
    if (service_) {
        service_->abort();
        // Let the service unwind on the runtime before the runtime goes.
        service_->wait_for(2s);
    }
    workers_.reset();  // the last handles to the workers' channels, which end their loops
    runtime_.reset();
}

std::expected<void, StartError> Server::start() {
    std::lock_guard lock(mutex_);
    auto logging_installed = logging::setup_default_global_logging();
    if (!logging_installed &&
        logging_installed.error().kind != logging::Error::Kind::SetGlobalDefault)
        return std::unexpected(StartError{.kind = StartError::Kind::Logging,
                                          .logging_error = logging_installed.error()});
    if (service_) {
        VLOG_INFO(kTarget, "start while running: stopping the earlier service first");
        stop_locked();
    }
    // Bound here, so that a taken port fails this call rather than leaving a service that
    // serves nothing while another program answers on the address.
    auto listener = web_api::bind_listener(runtime_->context(), address_);
    if (!listener) {
        // Filled field by field: g++ 12 at -O3 takes the designated-initializer form for a read
        // of an uninitialised string (-Wmaybe-uninitialized).
        StartError error;
        error.kind = StartError::Kind::Bind;
        error.bind_error = listener.error();
        error.bind_address = util::format_socket_address(address_);
        VLOG_ERROR(kTarget, "{}", error.display());
        return std::unexpected(std::move(error));
    }
    auto state = web_api::make_server_state(output_directory_, workers_settings_, alarm_settings_);
    workers_ = state.workers;
    service_ = util::spawn_task(
        runtime_->executor(),
        web_api::serve_forever(std::move(*listener), std::move(state), limits_), "service");
    const auto deadline = Clock::now() + kBringupTimeout;
    if (block_on(*runtime_, ping_server(address_, deadline)))
        return {};
    stop_locked();
    return std::unexpected(StartError{.kind = StartError::Kind::Unresponsive});
}

void Server::stop() {
    std::lock_guard lock(mutex_);
    stop_locked();
}

void Server::stop_locked() {
    if (!service_)
        return;
    auto service = std::move(*service_);
    service_.reset();
    auto workers = std::move(workers_);
    // A service that has already ended, or whose workers have stopped (after an interrupt
    // signal or a client's shutdown request), has nothing left to stop: nothing is sent then.
    if (!service.is_finished() && !workers->wait_until_stopped(std::chrono::seconds(0))) {
        // The answer (or its absence) does not matter; the wait is bounded so that a program
        // that accepts connections but never answers cannot hang us.
        const auto deadline = Clock::now() + kShutdownRequestTimeout;
        (void)block_on(*runtime_, http_request(address_, boost::beast::http::verb::put,
                                               "/server/shutdown", deadline));
    }
    service.abort();
    // Waiting (briefly) for the listener to close lets an immediate restart bind again.
    service.wait_for(kBringupTimeout);
}

bool Server::wait_for_shutdown(std::chrono::steady_clock::duration timeout) const {
    std::shared_ptr<workers::Workers> workers;
    {
        std::lock_guard lock(mutex_);
        workers = workers_;
    }
    return !workers || workers->wait_until_stopped(timeout);
}

bool Server::is_running() const {
    {
        std::lock_guard lock(mutex_);
        if (!service_)
            return false;
    }
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(address_, ec);
    return !ec;
}

}  // namespace daq::server
