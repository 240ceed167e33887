#include "daq/server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "daq/logging/log_handler.hpp"
#include "daq/server/http_client.hpp"
#include "daq/util/socket_address.hpp"
#include "daq/web_api/serve.hpp"
#include "logging/log.hpp"

namespace daq::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kTarget = "veskdaq_rs::bindings";

// Runs `task` on the runtime and blocks the calling thread until it finishes.
template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> task) {
    auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    return future.get();
}
}  // namespace

std::string StartError::display() const {
    if (kind == Kind::Unresponsive)
        return "Server is unresponsive";
    return std::string(logging_error.display());
}

std::expected<asio::ip::tcp::endpoint, std::string> Server::parse_address(std::string_view host,
                                                                          std::uint16_t port) {
    return util::parse_socket_address(std::string(host) + ":" + std::to_string(port));
}

Server::Server(asio::ip::tcp::endpoint address, std::filesystem::path output_directory,
               unsigned threads)
    : address_(address),
      output_directory_(std::move(output_directory)),
      runtime_(std::make_unique<Runtime>(threads)) {}

Server::~Server() {
    std::lock_guard lock(mutex_);
    if (service_) {
        service_->abort();
        // Let the service unwind on the runtime before the runtime goes.
        service_->wait_for(2s);
    }
    runtime_.reset();
}

std::expected<void, StartError> Server::start() {
    std::lock_guard lock(mutex_);
    auto logging_installed = logging::setup_default_global_logging();
    if (!logging_installed &&
        logging_installed.error().kind != logging::Error::Kind::SetGlobalDefault)
        return std::unexpected(StartError{StartError::Kind::Logging, logging_installed.error()});
    if (service_) {
        VLOG_INFO(kTarget, "start while running: stopping the earlier service first");
        stop_locked();
    }
    service_ =
        util::spawn_task(runtime_->executor(),
                         web_api::serve_forever(address_, output_directory_, false), "service");
    const auto deadline = Clock::now() + SERVER_BRINGUP_TIMEOUT;
    if (block_on(*runtime_, ping_server(address_, deadline)))
        return {};
    stop_locked();
    return std::unexpected(StartError{StartError::Kind::Unresponsive, {}});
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
    // A service that has already ended (it could not bind) has no workers to stop, and
    // whatever listens on the address now is not ours: nothing is sent then.
    if (!service.is_finished()) {
        // The answer (or its absence) does not matter; the wait is bounded so that a program
        // that accepts connections but never answers cannot hang us.
        const auto deadline = Clock::now() + SERVER_SHUTDOWN_REQUEST_TIMEOUT;
        (void)block_on(*runtime_, http_request(address_, boost::beast::http::verb::put,
                                               "/server/shutdown", deadline));
    }
    service.abort();
    // Waiting (briefly) for the listener to close lets an immediate restart bind again.
    service.wait_for(SERVER_BRINGUP_TIMEOUT);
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
