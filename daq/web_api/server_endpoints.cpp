#include "daq/web_api/server_endpoints.hpp"

#include "logging/log.hpp"

namespace daq::web_api {

boost::asio::awaitable<Response> shutdown(RequestContext context) {
    logging::Span span("veskdaq_rs::web_api::config", "shutdown", {}, nullptr, false);
    logging::emit(logging::Level::Info, "veskdaq_rs::web_api::config", "Shutting down server...",
                  {}, &span);
    co_await context.state.workers->stop();
    co_return empty_response(http::status::ok);
}

}  // namespace daq::web_api
