/*
 * Answers two requests of the server group, each through a coroutine that the public function
 * passes to `handle` with its log target, name and span setting. Shutdown awaits the workers' stop
 * before it answers; stats reads the pipeline's counters and nests them in one JSON object. Both
 * reach the workers through the call's state and keep nothing between calls.
 */
#include "daq/web_api/server_endpoints.hpp"

#include <boost/json/object.hpp>

#include "daq/web_api/endpoint_support.hpp"
#include "daq/web_api/responses.hpp"
#include "daq/workers/pipeline_stats.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;

// The /server routes are tagged "config".
constexpr std::string_view kTarget = "veskdaq_rs::web_api::config";

asio::awaitable<Outcome> shutdown_impl(const Call& call) {
    logging::emit(logging::Level::Info, kTarget, "Shutting down server...", {}, call.span);
    // An exception from stop() leaves this coroutine before the 200 is built, so no success is
    // reported then.
    auto stopping = call.state.workers->stop();
    co_await std::move(stopping);
    co_return empty_response(http::status::ok);
}

// One member per reason, named as in the pipeline's counters.
template <std::size_t N>
boost::json::object by_reason(const std::array<std::string_view, N>& names,
                              const std::array<std::uint64_t, N>& amounts) {
    boost::json::object object;
    // Names and amounts pair up by index; both arrays share N, so a reason without a counter does
    // not compile. A count of zero still gets its member.
    for (std::size_t i = 0; i < N; ++i)
        object[names[i]] = amounts[i];
    return object;
}

boost::json::object stats_json(const workers::PipelineStats& stats) {
    const workers::PipelineCounts counts = stats.snapshot();
    boost::json::object received;
    received["datagrams"] = counts.datagrams_received;
    received["bytes"] = counts.bytes_received;
    boost::json::object stored;
    stored["events"] = counts.events_stored;
    stored["bytes"] = counts.bytes_stored;
    boost::json::object dropped;
    dropped["stream_gaps"] = counts.stream_gaps;
    dropped["datagrams_by_kernel"] = counts.datagrams_dropped_by_kernel;
    dropped["datagrams_truncated"] = counts.datagrams_truncated;
    dropped["bytes"] = by_reason(workers::kByteDropNames, counts.bytes_dropped);
    dropped["events"] = by_reason(workers::kEventDropNames, counts.events_dropped);
    boost::json::object in_flight;
    // Read live, after the snapshot above, so it need not add up with the other counters. Relaxed
    // order is enough, as no other data is read on the strength of this value.
    in_flight["bytes"] = stats.bytes_in_flight.load(std::memory_order_relaxed);
    in_flight["limit"] = stats.max_bytes_in_flight;
    boost::json::object all;
    all["received"] = std::move(received);
    all["events_cut"] = counts.events_cut;
    all["stored"] = std::move(stored);
    all["dropped"] = std::move(dropped);
    all["in_flight"] = std::move(in_flight);
    return all;
}

asio::awaitable<Outcome> stats_impl(const Call& call) {
    co_return json_ok(stats_json(call.state.workers->stats()));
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
