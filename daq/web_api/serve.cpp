/*
 * Runs the HTTP service on a listening socket. An accept loop starts a session task for each
 * connection and records it in a registry shared through the session context. serve_forever runs
 * HTTP beside the workers: an interrupt stops the workers first, then the listener closes and open
 * sessions drain. If either side fails, the other is cancelled and the remaining sessions are
 * aborted. serve_router runs the accept loop alone, without interrupts or workers.
 */
#include "daq/web_api/serve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <stdexcept>

#include "daq/util/socket_address.hpp"
#include "daq/util/task.hpp"
#include "daq/web_api/http_heap_trim.hpp"
#include "daq/web_api/interrupt.hpp"
#include "daq/web_api/session.hpp"
#include "daq/web_api/session_registry.hpp"
#include "logging/log.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;
// Errors come back as values, so a failed accept can be handled in the loop instead of ending it
// by an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "veskdaq_rs::web_api";

// Idle connections closed each time accepting fails for want of file descriptors.
constexpr std::size_t kIdleClosedPerShortage = 8;

bool is_abort(const std::exception& error) {
    auto* system = dynamic_cast<const boost::system::system_error*>(&error);
    return system && system->code() == asio::error::operation_aborted;
}

// Accepting failed because the process or the system is out of descriptors or buffers.
bool is_resource_shortage(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    // no_descriptors is the limit of the process, too_many_files_open_in_system that of the whole
    // machine.
    return ec == asio::error::no_descriptors || ec == errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::io_context& io,
                                  std::shared_ptr<const SessionContext> context) {
    // A shortage is logged as a warning at most every 10 s: a crowd of clients would flood the
    // log otherwise.
    std::chrono::steady_clock::time_point last_warning{};
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(io.get_executor(), kTuple);
        if (error == asio::error::operation_aborted)
            co_return;
        if (error) {
            // Out of descriptors: the clients idle the longest make room for new ones. Either
            // way, pause instead of spinning on a listener that stays readable.
            if (is_resource_shortage(error)) {
                // With the pause of 10 ms there are at most about 100 attempts a second, so a
                // lasting shortage closes up to 800 idle connections a second.
                auto closed = context->registry->close_oldest_idle(kIdleClosedPerShortage);
                const auto now = std::chrono::steady_clock::now();
                if (now - last_warning >= std::chrono::seconds(10)) {
                    VLOG_WARN(kTarget, "accept failed: {}; closing the {} connections idle longest",
                              error.message(), closed);
                    last_warning = now;
                }
            } else {
                VLOG_DEBUG(kTarget, "accept failed: {}", error.message());
            }
            asio::steady_timer pause(io, std::chrono::milliseconds(10));
            co_await pause.async_wait(kTuple);
            continue;
        }
        boost::system::error_code ignored;
        // A failure is ignored because the connection still works without the option, only with
        // more delay for small writes.
        socket.set_option(tcp::no_delay(true), ignored);
        // The id comes first because the session needs it before its task exists; attach then
        // joins the task to that id.
        auto id = context->registry->reserve();
        auto session = run_session(std::move(socket), context, id);
        context->registry->attach(
            id, util::spawn_task(io.get_executor(), std::move(session), "http connection"));
    }
}

// Waits for an interrupt signal, then stops the workers; the HTTP side drains after it returns.
asio::awaitable<void> shutdown_handler(ServerState state, util::Receiver<int> interrupts) {
    auto signal = co_await interrupts.receive();
    if (!signal)
        co_return;
    VLOG_WARN(kTarget, "Interrupted. Cleaning up...");
    // Awaited before returning, so connections are still accepted while the workers stop.
    co_await state.workers->stop();
    VLOG_DEBUG(kTarget, "Cleanup successful");
}

asio::awaitable<void> serve_http(tcp::acceptor& acceptor, asio::io_context& io,
                                 std::shared_ptr<const SessionContext> context) {
    auto interrupts = subscribe_to_interrupts();
    if (!interrupts)
        throw std::runtime_error("failed to install interrupt handler");
    auto accepting = accept_loop(acceptor, io, context);
    auto interrupted = shutdown_handler(context->state, std::move(*interrupts));
    // The first branch to finish cancels the other: after an interrupt has been handled, this ends
    // the accept loop.
    auto first = std::move(accepting) || std::move(interrupted);
    co_await std::move(first);
    // Tells cancellation from outside, as when the workers failed, from an interrupt. In the first
    // case there is no draining, and the caller's guard aborts the sessions.
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none)
        co_return;
    // Graceful end: no new connections; requests in progress finish.
    boost::system::error_code ignored;
    // Closed before draining, so that no connection can join while the last ones are awaited.
    acceptor.close(ignored);
    context->registry->drain();
    auto closed = context->registry->all_closed();
    co_await closed.receive();
}

// Runs however the coroutine ends, by return, exception or destruction. After a graceful end the
// sessions have already closed.
struct AbortSessionsOnExit {
    std::shared_ptr<SessionRegistry> registry;
    ~AbortSessionsOnExit() { registry->abort_all(); }
};

asio::io_context& io_context_of(const asio::any_io_executor& executor) {
    // The cast is unchecked, so the executor must belong to an io_context; one from a thread pool
    // would be undefined behaviour.
    return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

// The connections of a service; each time none is busy any more, the heap is given back if
// large bodies or answers went through.
std::shared_ptr<SessionRegistry> make_registry() {
    auto& heap_trim = http_heap_trim();
    // The callback keeps a reference, so the trimmer must outlive the registry.
    return std::make_shared<SessionRegistry>([&heap_trim] { heap_trim.when_quiet(); });
}

std::shared_ptr<const SessionContext> make_context(std::shared_ptr<const Router> router,
                                                   ServerState state, ServiceLimits limits) {
    return std::make_shared<const SessionContext>(
        SessionContext{std::move(router), std::move(state), make_registry(), limits, {}});
}

}  // namespace

// Each step runs only if those before it succeeded, so the error returned is the first one.
// Address reuse must be set before bind to have an effect; it allows a restart while old
// connections still linger.
std::expected<tcp::acceptor, boost::system::error_code> bind_listener(
    asio::io_context& io, const tcp::endpoint& address) {
    tcp::acceptor acceptor(io);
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
    return acceptor;
}

ServerState make_server_state(std::filesystem::path output_directory,
                              workers::WorkersSettings settings, metrics::AlarmSettings alarms) {
    // canonical fails for a path that does not exist; the directory is then used as given.
    std::error_code fs_error;
    if (auto canonical = std::filesystem::canonical(output_directory, fs_error); !fs_error)
        output_directory = canonical;
    VLOG_INFO(kTarget, "Creating server");
    return ServerState::create(output_directory, std::move(settings), std::move(alarms));
}

// The acceptor is held by reference and must outlive this coroutine, which runs until it is
// cancelled.
asio::awaitable<void> serve_router(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                   ServerState state, ServiceLimits limits) {
    auto& io = io_context_of(co_await asio::this_coro::executor);
    auto context = make_context(std::move(router), std::move(state), limits);
    AbortSessionsOnExit abort_sessions{context->registry};
    co_await accept_loop(acceptor, io, context);
}

asio::awaitable<void> serve_forever(tcp::acceptor listener, ServerState state,
                                    ServiceLimits limits) {
    auto& io = io_context_of(co_await asio::this_coro::executor);
    // Asked of the socket, so that a listener bound to port 0 reports the port the system chose.
    const tcp::endpoint address = listener.local_endpoint();
    // state is copied here because its monitor and workers are still used below.
    auto context = make_context(std::make_shared<const Router>(service_routes()), state, limits);
    AbortSessionsOnExit abort_sessions{context->registry};
    VLOG_INFO(kTarget, "Running server on {}", util::format_socket_address(address));
    state.monitor->start(util::format_socket_address(address));
    try {
        auto http_branch = serve_http(listener, io, context);
        auto workers_branch = state.workers->run();
        // Waits for both sides, so workers that end normally leave HTTP answering; an exception in
        // one cancels the other.
        auto all = std::move(http_branch) && std::move(workers_branch);
        co_await std::move(all);
    } catch (const std::exception& error) {
        // Cancellation must reach the caller. Other errors are logged and end the service with a
        // normal return.
        if (is_abort(error))
            throw;
        VLOG_ERROR(kTarget, "{}", error.what());
    }
}

asio::awaitable<void> serve_forever(tcp::endpoint address, std::filesystem::path output_directory,
                                    ServiceLimits limits) {
    ServerState state = make_server_state(std::move(output_directory));
    auto& io = io_context_of(co_await asio::this_coro::executor);
    auto listener = bind_listener(io, address);
    if (!listener) {
        VLOG_ERROR(kTarget, "error binding to {}: {} (os error {})",
                   util::format_socket_address(address), listener.error().message(),
                   listener.error().value());
        co_return;
    }
    co_await serve_forever(std::move(*listener), std::move(state), limits);
}

}  // namespace daq::web_api
