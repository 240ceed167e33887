/*
 * Answers the /server routes: each endpoint hands `handle` its name, its span setting and a
 * coroutine that does the work. Both coroutines reach the workers through the server state, whose
 * copies share them, so a stop made by one request holds for the whole service.
 */
#include "daq/web_api/server_endpoints.hpp"

#include "daq/web_api/endpoint_support.hpp"
#include "daq/web_api/responses.hpp"
#include "daq/workers/pipeline_stats_json.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;

// The /server routes are tagged "config".
constexpr std::string_view kTarget = "veskdaq_rs::web_api::config";

asio::awaitable<Outcome> shutdown_impl(const Call& call) {
    logging::emit(logging::Level::Info, kTarget, "Shutting down server...", {}, call.span);
    // The stop is awaited before the answer is built, so a client that receives the 200 knows that
    // the stop has completed. Only the workers are touched here, not the listener.
    auto stopping = call.state.workers->stop();
    co_await std::move(stopping);
    co_return empty_response(http::status::ok);
}

asio::awaitable<Outcome> stats_impl(const Call& call) {
    const workers::PipelineStats& stats = call.state.workers->stats();
    co_return json_ok(workers::pipeline_stats_json(stats.snapshot(), stats));
}

}  // namespace

// Polled by monitoring clients: answered without a log span.
asio::awaitable<Response> server_stats(RequestContext context) {
    return handle(context, {kTarget, "server_stats", SpanFields::Unspanned}, stats_impl);
}

asio::awaitable<Response> shutdown(RequestContext context) {
    return handle(context, {kTarget, "shutdown", SpanFields::None}, shutdown_impl);
}

}  // namespace daq::web_api
