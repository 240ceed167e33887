/*
 * Answers the monitoring routes from state the service already keeps. Each public endpoint passes
 * a log identity and a coroutine to handle(); the coroutine reads the shared monitor, and for
 * /metrics the worker counters too, and wraps the JSON or text in a response.
 */
#include "daq/web_api/metrics_endpoints.hpp"

#include "daq/metrics/prometheus_text.hpp"
#include "daq/web_api/endpoint_support.hpp"
#include "daq/web_api/metrics_models.hpp"
#include "daq/web_api/responses.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;

// The /server routes are tagged "config"; /metrics goes with them.
constexpr std::string_view kTarget = "veskdaq_rs::web_api::config";

asio::awaitable<Outcome> history_impl(const Call& call, HistoryQuery query) {
    // Parsing lets 0 and numbers over 3600 through, so the range is checked here, before the
    // monitor is asked.
    if (!query.in_range())
        co_return std::unexpected(RequestError::Kind::InvalidArguments);
    co_return json_ok(history_json(call.state.monitor->history(query.seconds)));
}

asio::awaitable<Outcome> alarms_impl(const Call& call) {
    co_return json_ok(alarms_json(call.state.monitor->alarms()));
}

// The counters are read now; the free disk space comes from the last sample, so that a scrape
// makes no file-system call.
metrics::ScrapeFigures scrape_figures(const ServerState& state) {
    const workers::Workers& workers = *state.workers;
    const metrics::Monitor& monitor = *state.monitor;
    metrics::ScrapeFigures figures;
    // The figures are read one after another, not as one snapshot, so a scrape during recording
    // can mix values that are moments apart.
    figures.counts = workers.stats().snapshot();
    figures.bytes_in_flight = workers.stats().bytes_in_flight.load(std::memory_order_relaxed);
    figures.max_bytes_in_flight = workers.stats().max_bytes_in_flight;
    figures.board_connected = workers.board_connected();
    figures.output_selected = workers.output_selected();
    // Without an output or before the first sample the field keeps its default; a sample taken
    // while an output was still selected is not reported once there is none.
    if (auto latest = monitor.latest(); latest && figures.output_selected)
        figures.disk_free_bytes = latest->disk_free_bytes;
    figures.uptime_seconds = monitor.uptime_seconds();
    figures.alarms = monitor.alarms();
    figures.webhook = monitor.webhook_counts();
    return figures;
}

asio::awaitable<Outcome> metrics_impl(const Call& call) {
    Response response =
        text_response(http::status::ok, metrics::prometheus_text(scrape_figures(call.state)));
    // set() replaces a content type already on the response, so this has to follow
    // text_response().
    response.set(http::field::content_type, metrics::kPrometheusContentType);
    co_return response;
}

}  // namespace

asio::awaitable<Response> server_history(RequestContext context) {
    return handle<HistoryQuery>(context, {kTarget, "server_history", SpanFields::Unspanned},
                                history_impl);
}

asio::awaitable<Response> server_alarms(RequestContext context) {
    return handle(context, {kTarget, "server_alarms", SpanFields::Unspanned}, alarms_impl);
}

asio::awaitable<Response> metrics(RequestContext context) {
    return handle(context, {kTarget, "metrics", SpanFields::Unspanned}, metrics_impl);
}

}  // namespace daq::web_api
