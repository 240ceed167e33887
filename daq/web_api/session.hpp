// One HTTP connection of the service: requests one after another, each read within the
// service's limits, handed to the router, and answered. A connection that opens with the HTTP/2
// preface is served as HTTP/2 (http2_session.hpp). With TLS, both run over it (transport.hpp),
// HTTP/2 when the client chose it by ALPN or sends the preface anyway.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

#include "daq/web_api/router.hpp"
#include "daq/web_api/service_limits.hpp"
#include "daq/web_api/session_registry.hpp"
#include "daq/web_api/tls_context.hpp"

namespace daq::web_api {

// What every connection of one service shares.
struct SessionContext {
    std::shared_ptr<const Router> router;
    ServerState state;
    std::shared_ptr<SessionRegistry> registry;
    ServiceLimits limits;
    // The peer's address, "127.0.0.1:50312", in the copy each connection's session holds.
    std::string client;
    // When set, every connection speaks TLS with the certificate in use when it was accepted.
    std::shared_ptr<const TlsContext> tls;
};

// Runs the router for one request. A handler that throws (a broken internal invariant, such as
// a worker that never answered) abandons only this request: 500, and `abandoned` is set so that
// the connection closes.
boost::asio::awaitable<Response> respond(const SessionContext& context, const Request& request,
                                         bool& abandoned);

// Serves the connection registered as `id` until the peer closes it, keep-alive ends, it idles
// or dawdles past the limits, the service drains, or the task is aborted. A request that cannot
// be read gets its answer (400, 408, 413, 431 or 503) and the connection closes.
boost::asio::awaitable<void> run_session(boost::asio::ip::tcp::socket socket,
                                         std::shared_ptr<const SessionContext> context,
                                         std::uint64_t id);

}  // namespace daq::web_api
