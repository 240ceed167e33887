#include "daq/web_api/serve.hpp"

#include <spawn.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "daq/util/socket_address.hpp"
#include "daq/util/task.hpp"
#include "daq/web_api/interrupt.hpp"
#include "daq/web_api/router.hpp"
#include "daq/web_api/session_registry.hpp"
#include "logging/log.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "veskdaq_rs::web_api";

bool is_abort(const std::exception& error) {
    auto* system = dynamic_cast<const boost::system::system_error*>(&error);
    return system && system->code() == asio::error::operation_aborted;
}

// Runs the route's handler. A handler that throws (a broken internal invariant, such as a
// worker that never answered) abandons only this request: 500, and the connection closes.
asio::awaitable<Response> respond(const Router& router, const Request& request,
                                  const ServerState& state, bool& abandoned) {
    try {
        co_return co_await router.handle(request, state);
    } catch (const std::exception& error) {
        if (is_abort(error))
            throw;
        VLOG_ERROR(kTarget, "request {} {} abandoned: {}", std::string(request.method_string()),
                   std::string(request.target()), error.what());
    }
    abandoned = true;
    co_return empty_response(http::status::internal_server_error);
}

// A parse error that deserves an answer (as opposed to a closed or reset connection).
bool is_bad_request(const boost::system::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

struct SessionGuard {
    std::shared_ptr<SessionRegistry> registry;
    std::uint64_t id;
    ~SessionGuard() { registry->remove(id); }
};

// One connection: requests one after another until the peer closes, keep-alive ends, the
// service drains or the task is aborted.
asio::awaitable<void> run_session(tcp::socket socket, std::shared_ptr<const Router> router,
                                  ServerState state, std::shared_ptr<SessionRegistry> registry,
                                  std::uint64_t id) {
    SessionGuard guard{registry, id};
    boost::beast::flat_buffer buffer;
    for (;;) {
        if (!registry->set_busy(id, false))
            break;
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        auto [read_error, header_bytes] =
            co_await http::async_read_header(socket, buffer, parser, kTuple);
        if (read_error) {
            if (is_bad_request(read_error)) {
                Response refused = empty_response(http::status::bad_request);
                refused.keep_alive(false);
                co_await http::async_write(socket, refused, kTuple);
            }
            break;
        }
        registry->set_busy(id, true);
        if (parser.get()[http::field::expect] == "100-continue") {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
        }
        if (!parser.is_done()) {
            auto [body_error, body_bytes] =
                co_await http::async_read(socket, buffer, parser, kTuple);
            if (body_error)
                break;
        }
        Request request = parser.release();
        bool abandoned = false;
        Response response = co_await respond(*router, request, state, abandoned);
        const bool keep_alive = request.keep_alive() && !abandoned;
        response.version(request.version());
        response.keep_alive(keep_alive);
        auto [write_error, written] = co_await http::async_write(socket, response, kTuple);
        if (write_error || !keep_alive)
            break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::io_context& io,
                                  std::shared_ptr<const Router> router, ServerState state,
                                  std::shared_ptr<SessionRegistry> registry) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(io.get_executor(), kTuple);
        if (error == asio::error::operation_aborted)
            co_return;
        if (error) {
            // Out of descriptors and the like: pause instead of spinning.
            VLOG_DEBUG(kTarget, "accept failed: {}", error.message());
            asio::steady_timer pause(io, std::chrono::milliseconds(10));
            co_await pause.async_wait(kTuple);
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto id = registry->reserve();
        auto session = run_session(std::move(socket), router, state, registry, id);
        registry->attach(
            id, util::spawn_task(io.get_executor(), std::move(session), "http connection"));
    }
}

// Waits for an interrupt signal, then stops the workers; the HTTP side drains after it returns.
asio::awaitable<void> shutdown_handler(ServerState state, util::Receiver<int> interrupts) {
    auto signal = co_await interrupts.receive();
    if (!signal)
        co_return;
    VLOG_WARN(kTarget, "Interrupted. Cleaning up...");
    co_await state.workers->stop();
    VLOG_DEBUG(kTarget, "Cleanup successful");
}

asio::awaitable<void> serve_http(tcp::acceptor& acceptor, asio::io_context& io,
                                 std::shared_ptr<const Router> router, ServerState state,
                                 std::shared_ptr<SessionRegistry> registry) {
    auto interrupts = subscribe_to_interrupts();
    if (!interrupts)
        throw std::runtime_error("failed to install interrupt handler");
    auto accepting = accept_loop(acceptor, io, router, state, registry);
    auto interrupted = shutdown_handler(state, std::move(*interrupts));
    auto first = std::move(accepting) || std::move(interrupted);
    co_await std::move(first);
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none)
        co_return;
    // Graceful end: no new connections; requests in progress finish.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    registry->drain();
    auto closed = registry->all_closed();
    co_await closed.receive();
}

// Asks the desktop to open the API page, after a short pause; a failure is only logged.
asio::awaitable<void> open_api_page(bool open_browser, tcp::endpoint address) {
    if (!open_browser)
        co_return;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await pause.async_wait(kTuple);
    std::string url = "http://" + util::format_socket_address(address) + "/api";
    const char* program = "xdg-open";
    char* argv[] = {const_cast<char*>(program), url.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawnp(&child, program, nullptr, nullptr, argv, environ) != 0)
        VLOG_WARN(kTarget, "could not open {} in a browser", url);
}

std::expected<void, boost::system::error_code> bind_listener(tcp::acceptor& acceptor,
                                                             const tcp::endpoint& address) {
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(address, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected(ec);
    return {};
}

struct AbortSessionsOnExit {
    std::shared_ptr<SessionRegistry> registry;
    ~AbortSessionsOnExit() { registry->abort_all(); }
};

}  // namespace

asio::awaitable<void> serve_router(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                   ServerState state) {
    auto executor = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
    auto registry = std::make_shared<SessionRegistry>();
    AbortSessionsOnExit abort_sessions{registry};
    co_await accept_loop(acceptor, io, std::move(router), std::move(state), registry);
}

asio::awaitable<void> serve_forever(tcp::endpoint address, std::filesystem::path output_directory,
                                    bool open_browser) {
    auto executor = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
    std::error_code fs_error;
    if (auto canonical = std::filesystem::canonical(output_directory, fs_error); !fs_error)
        output_directory = canonical;

    VLOG_INFO(kTarget, "Creating server");
    ServerState state = ServerState::create(output_directory);
    auto router = std::make_shared<const Router>(api_routes());
    const std::string address_text = util::format_socket_address(address);
    tcp::acceptor acceptor(io);
    if (auto bound = bind_listener(acceptor, address); !bound) {
        VLOG_ERROR(kTarget, "error binding to {}: {} (os error {})", address_text,
                   bound.error().message(), bound.error().value());
        co_return;
    }
    auto registry = std::make_shared<SessionRegistry>();
    AbortSessionsOnExit abort_sessions{registry};
    VLOG_INFO(kTarget, "Running server on {}", address_text);
    try {
        auto http_branch = serve_http(acceptor, io, router, state, registry);
        auto workers_branch = state.workers->run();
        auto browser_branch = open_api_page(open_browser, address);
        auto all = std::move(http_branch) && std::move(workers_branch) && std::move(browser_branch);
        co_await std::move(all);
    } catch (const std::exception& error) {
        if (is_abort(error))
            throw;
        VLOG_ERROR(kTarget, "{}", error.what());
    }
}

}  // namespace daq::web_api
