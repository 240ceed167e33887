#include "daq/server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <openssl/rand.h>

#include <future>
#include <stdexcept>

#include <fmt/format.h>

#include "common/error_table.hpp"
#include "daq/logging/log_handler.hpp"
#include "daq/server/http_client.hpp"
#include "daq/util/hex.hpp"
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
    common::error_table<StartError::Kind::Unprotected, StartErrorFacts>({
        {StartError::Kind::Logging, "Logging", "{logging}"},
        {StartError::Kind::Bind, "Bind", "error binding to {address}: {cause}"},
        {StartError::Kind::Unresponsive, "Unresponsive", "Server is unresponsive"},
        {StartError::Kind::TokenFile, "TokenFile", "{reason}"},
        {StartError::Kind::Unprotected, "Unprotected",
         "refusing to serve {address} without tokens: anyone who can reach that address could "
         "delete acquisitions and write to the board. Create a token with `veskdaq-token add "
         "--file FILE --name NAME --role admin` and pass --token-file FILE (token_file=FILE), "
         "or pass --no-auth (no_auth=True) to serve it open anyway"},
    });

// 127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6: addresses only this host reaches.
bool is_loopback(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

// A fresh random secret in hex: the service's own admin token, which lives only in memory.
std::string random_secret() {
    std::vector<std::uint8_t> bytes(32);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no random bytes for the server's token");
    return util::encode_hex(bytes);
}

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
                       fmt::arg("address", bind_address), fmt::arg("cause", bind_error.message()),
                       fmt::arg("reason", reason));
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
               AccessSettings access, metrics::AlarmSettings alarms)
    : address_(address),
      output_directory_(std::move(output_directory)),
      limits_(limits),
      workers_settings_(std::move(workers)),
      access_settings_(std::move(access)),
      alarm_settings_(std::move(alarms)),
      runtime_(std::make_unique<Runtime>(threads)) {
    // The reader and the package worker of every service started share the data path's thread.
    workers_settings_.data_path = runtime_->data_path_executor();
}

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
    auto access = prepare_access();
    if (!access) {
        VLOG_ERROR(kTarget, "{}", access.error().display());
        return std::unexpected(std::move(access.error()));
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
    boost::system::error_code unbound;
    bound_port_.store(listener->local_endpoint(unbound).port(), std::memory_order_relaxed);
    auto state = web_api::make_server_state(output_directory_, workers_settings_, alarm_settings_);
    state.access = std::move(*access);
    workers_ = state.workers;
    service_ = util::spawn_task(
        runtime_->executor(),
        web_api::serve_forever(std::move(*listener), std::move(state), limits_, tls_), "service");
    const auto deadline = Clock::now() + kBringupTimeout;
    if (block_on(*runtime_, ping_server(address(), deadline, own_client_tls())))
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
        (void)block_on(*runtime_,
                       http_request(address(), boost::beast::http::verb::put, "/server/shutdown",
                                    deadline, own_client_tls(), server_secret_));
    }
    service.abort();
    // Waiting (briefly) for the listener to close lets an immediate restart bind again.
    service.wait_for(kBringupTimeout);
}

std::expected<void, std::string> Server::use_tls(web_api::TlsFiles files) {
    auto loaded = web_api::TlsContext::load(std::move(files));
    if (!loaded)
        return std::unexpected(loaded.error());
    std::lock_guard lock(mutex_);
    tls_ = std::move(*loaded);
    return {};
}

std::expected<void, std::string> Server::reload_tls() {
    if (!tls_)
        return std::unexpected("the server does not use TLS");
    auto reloaded = tls_->reload();
    if (!reloaded) {
        VLOG_ERROR(kTarget, "TLS reload failed, the certificate in use stays: {}",
                   reloaded.error());
        return reloaded;
    }
    VLOG_INFO(kTarget, "TLS certificate and key read again from {} and {}",
              tls_->files().certificate.string(), tls_->files().key.string());
    return {};
}

std::shared_ptr<asio::ssl::context> Server::own_client_tls() const {
    if (!tls_)
        return nullptr;
    auto client = web_api::pinned_to(tls_->files().certificate);
    return client ? *client : nullptr;
}

std::expected<std::shared_ptr<web_api::Access>, StartError> Server::prepare_access() {
    server_secret_.clear();
    if (!access_settings_.token_file) {
        if (!is_loopback(address_.address()) && !access_settings_.no_auth) {
            StartError error;
            error.kind = StartError::Kind::Unprotected;
            error.bind_address = util::format_socket_address(address_);
            return std::unexpected(std::move(error));
        }
        if (access_settings_.no_auth)
            VLOG_WARN(kTarget,
                      "serving {} without tokens (no-auth): every client that reaches it may "
                      "do everything",
                      util::format_socket_address(address_));
        return nullptr;
    }
    auto tokens = auth::read_token_file(*access_settings_.token_file);
    if (!tokens) {
        StartError error;
        error.kind = StartError::Kind::TokenFile;
        error.reason = tokens.error();
        return std::unexpected(std::move(error));
    }
    VLOG_INFO(kTarget, "{} tokens from {}", tokens->size(), access_settings_.token_file->string());
    server_secret_ = random_secret();
    return std::make_shared<web_api::Access>(std::move(*tokens), server_secret_);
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
    socket.connect(address(), ec);
    return !ec;
}

}  // namespace daq::server
