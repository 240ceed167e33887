/*
 * Arranges the pipeline's counters as one nested JSON object, with the drops broken down by
 * reason. The totals come from the plain counts passed in, which may cover just a period, while
 * the in-flight part is read from the live statistics, so the two need not describe the same
 * moment.
 */
#include "daq/workers/pipeline_stats_json.hpp"

namespace daq::workers {

namespace {

// One member per reason, named as in the pipeline's counters.
template <std::size_t N>
boost::json::object by_reason(const std::array<std::string_view, N>& names,
                              const std::array<std::uint64_t, N>& amounts) {
    // Both arrays share N, so lists of different lengths do not compile; position alone pairs
    // them, as "gap" with the first byte amount.
    boost::json::object object;
    for (std::size_t i = 0; i < N; ++i)
        object[names[i]] = amounts[i];
    return object;
}

}  // namespace

boost::json::object pipeline_stats_json(const PipelineCounts& counts, const PipelineStats& stats) {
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
    dropped["bytes"] = by_reason(kByteDropNames, counts.bytes_dropped);
    dropped["events"] = by_reason(kEventDropNames, counts.events_dropped);
    boost::json::object in_flight;
    in_flight["bytes"] = stats.bytes_in_flight.load(std::memory_order_relaxed);
    in_flight["limit"] = stats.max_bytes_in_flight;
    boost::json::object all;
    // The finished parts are moved in, so they must not be used after this.
    all["received"] = std::move(received);
    all["events_cut"] = counts.events_cut;
    all["stored"] = std::move(stored);
    all["dropped"] = std::move(dropped);
    all["in_flight"] = std::move(in_flight);
    return all;
}

}  // namespace daq::workers
