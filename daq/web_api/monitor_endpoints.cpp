/*
 * Serves live-monitoring requests from what the workers' monitor holds. Each public endpoint hands
 * its coroutine to handle. The coroutine asks the monitor, turns a refusal into a RequestError
 * kind through unavailable, and otherwise wraps the JSON built by the monitor models in a 200
 * response. No state is kept here between requests.
 */
#include "daq/web_api/monitor_endpoints.hpp"

#include "daq/web_api/endpoint_support.hpp"
#include "daq/web_api/monitor_models.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
using Kind = RequestError::Kind;

constexpr std::string_view kTarget = "veskdaq_rs::web_api::monitor";

RequestError unavailable(monitor::Unavailable why) {
    switch (why) {
        case monitor::Unavailable::Off:
            return Kind::MonitoringOff;
        case monitor::Unavailable::NothingSampled:
            return Kind::NoSampledEvent;
        case monitor::Unavailable::NoMetadata:
            return Kind::NoSampleMetadata;
    }
    // Reached only by a value outside the three enumerators; the switch has no default, so a new
    // reason needs its own case or it is reported as UnknownError, a 500.
    return Kind::UnknownError;
}

monitor::Monitor& monitor_of(const Call& call) {
    return call.state.workers->monitor();
}

asio::awaitable<Outcome> event_impl(const Call& call) {
    auto latest = monitor_of(call).latest();
    if (!latest)
        co_return std::unexpected(unavailable(latest.error()));
    co_return json_ok(latest_event_json(*latest));
}

asio::awaitable<Outcome> histograms_impl(const Call& call, HistogramQuery query) {
    // HistogramQuery::from_query has only established that the values are numbers, so the bins are
    // checked here before the monitor sees them. The client gets the general InvalidArguments
    // text, not the particular problem found.
    if (query.bins.problem())
        co_return std::unexpected(Kind::InvalidArguments);
    auto histograms = monitor_of(call).histograms(query.bins);
    if (!histograms)
        co_return std::unexpected(unavailable(histograms.error()));
    co_return json_ok(histograms_json(*histograms));
}

asio::awaitable<Outcome> reset_impl(const Call& call) {
    auto since = monitor_of(call).reset_histograms();
    if (!since)
        co_return std::unexpected(unavailable(since.error()));
    co_return json_ok(histograms_reset_json(*since));
}

}  // namespace

// The two GETs are polled by the page: answered without a log span.
asio::awaitable<Response> monitor_event(RequestContext context) {
    return handle(context, {kTarget, "monitor_event", SpanFields::Unspanned}, event_impl);
}

asio::awaitable<Response> monitor_histograms(RequestContext context) {
    return handle<HistogramQuery>(context, {kTarget, "monitor_histograms", SpanFields::Unspanned},
                                  histograms_impl);
}

asio::awaitable<Response> reset_monitor_histograms(RequestContext context) {
    return handle(context, {kTarget, "reset_monitor_histograms", SpanFields::None}, reset_impl);
}

}  // namespace daq::web_api
