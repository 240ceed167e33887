/*
 * Turns history samples and alarm states into the JSON that the monitoring routes answer with,
 * parses the history's query, and describes both for the API document. Values and descriptions are
 * separate code: a member added to sample_json() or alarm_json() also has to be added to
 * sample_schema() or server_alarms_doc(), or the document no longer matches the answers. The
 * descriptions are built on first use and kept for the life of the process.
 */
#include "daq/web_api/metrics_models.hpp"

#include "daq/metrics/prometheus_text.hpp"
#include "logging/debug_form.hpp"

namespace daq::web_api {

namespace {

using namespace schema;

// An empty optional becomes an explicit null, so the key stays in the object and its schema can be
// both required and nullable.
boost::json::value nullable_number(const std::optional<double>& value) {
    return value ? boost::json::value(*value) : boost::json::value(nullptr);
}

boost::json::object sample_json(const metrics::HistorySample& sample) {
    boost::json::object dropped;
    // Names and counters are paired by position: causes[i] labels sample.dropped[i], so both have
    // to keep the same order and the sample needs at least as many entries as there are names.
    const auto& causes = metrics::drop_cause_names();
    for (std::size_t i = 0; i < causes.size(); ++i)
        dropped[causes[i]] = sample.dropped[i];
    boost::json::object json;
    json["time"] = sample.time;
    json["events_in_per_s"] = sample.events_in_per_s;
    json["events_stored_per_s"] = sample.events_stored_per_s;
    json["mb_in_per_s"] = sample.mb_in_per_s;
    json["mb_stored_per_s"] = sample.mb_stored_per_s;
    json["dropped"] = std::move(dropped);
    json["dropped_total"] = sample.dropped_total;
    json["bytes_in_flight"] = sample.bytes_in_flight;
    // The test is on the optional, not on the number: a full disk is written as 0, and null is
    // kept for no reading.
    json["disk_free_bytes"] = sample.disk_free_bytes ? boost::json::value(*sample.disk_free_bytes)
                                                     : boost::json::value(nullptr);
    return json;
}

// The causes are described as a map from name to count, not as fixed members, because
// sample_json() takes their names from drop_cause_names().
boost::json::object sample_schema() {
    return object_of(
        {required_member("time", floating(), "UTC unix seconds when the sample was taken."),
         required_member("events_in_per_s", floating(),
                         "Events cut from the board's stream per second."),
         required_member("events_stored_per_s", floating(), "Events stored per second."),
         required_member("mb_in_per_s", floating(), "Board data received, 10^6 bytes per second."),
         required_member("mb_stored_per_s", floating(),
                         "Event data stored, 10^6 bytes per second."),
         required_member(
             "dropped", map_of(unsigned_int(64)),
             "Increase of each drop counter over the second, by cause: stream_gaps, "
             "datagrams_by_kernel, datagrams_truncated, bytes_<reason> and events_<reason> "
             "(the reasons of GET /server/stats)."),
         required_member(
             "dropped_total", unsigned_int(64),
             "All drop counters of GET /server/stats summed, since the service started."),
         required_member("bytes_in_flight", unsigned_int(64),
                         "Board bytes held between the reader and the chunk files."),
         required_member("disk_free_bytes", nullable(unsigned_int(64)),
                         "Bytes free on the output's file system; null without an output.")});
}

}  // namespace

std::expected<HistoryQuery, std::string> HistoryQuery::from_query(const QueryParams& query) {
    // The outer result fails when the value cannot be read as a number, the inner one is empty
    // when the key is missing: no `seconds` gives 600, while `seconds=0` gives 0 and is left to
    // in_range().
    auto seconds = query.optional_number<std::uint64_t>("seconds");
    if (!seconds)
        return std::unexpected(seconds.error());
    return HistoryQuery{seconds->value_or(kDefaultSeconds)};
}

std::string HistoryQuery::debug() const {
    return logging::debug_struct("HistoryQuery", {logging::debug_field("seconds", seconds)});
}

const ModelDoc& HistoryQuery::doc() {
    static const ModelDoc doc = [] {
        ModelDoc query = component("HistoryQuery", "", {});
        // The member is written out because unsigned_int() would give a minimum of 0 and the full
        // range of its width; the bounds here are those in_range() checks.
        query.members.push_back({"seconds",
                                 {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxSeconds}},
                                 false,
                                 "How many seconds back, 1 to 3600 (600 when left out)."});
        return query;
    }();
    return doc;
}

boost::json::object history_json(const std::vector<metrics::HistorySample>& samples) {
    boost::json::array listed;
    for (const metrics::HistorySample& sample : samples)
        listed.push_back(sample_json(sample));
    return {{"samples", std::move(listed)}};
}

const ModelDoc& server_history_doc() {
    static const ModelDoc doc =
        component("ServerHistory", "One sample per second of the pipeline, oldest first.",
                  {required_member("samples", array_of(sample_schema()),
                                   "The samples of the seconds asked for.")});
    return doc;
}

boost::json::object alarm_json(const metrics::AlarmStatus& alarm) {
    return {{"name", alarm.name_text()},
            {"state", alarm.state_text()},
            {"since", nullable_number(alarm.since)},
            {"detail", alarm.detail}};
}

const ModelDoc& server_alarms_doc() {
    boost::json::object names = text();
    // These lists are written by hand and have to hold the very texts that name_text() and
    // state_text() give, since alarm_json() writes those.
    names["enum"] = {"events_dropped", "event_rate_low", "disk_free_low", "board_disconnected"};
    boost::json::object states = text();
    states["enum"] = {"raised", "clear"};
    static const ModelDoc doc = component(
        "ServerAlarms", "Every alarm rule and its state.",
        {required_member(
            "alarms",
            array_of(object_of(
                {required_member("name", names, "The rule."), required_member("state", states, ""),
                 required_member("since", nullable(floating()),
                                 "UTC unix seconds of the last change of state; null before one."),
                 required_member("detail", text(), "What the rule saw last.")})),
            "In rule order.")});
    return doc;
}

const ModelDoc& metrics_text_doc() {
    static const ModelDoc doc = [] {
        ModelDoc text_doc =
            component("", "Metrics in the Prometheus text exposition format 0.0.4", {});
        // The body is plain text, so the shape takes the place of an object of members; the empty
        // name goes with a body that is no component.
        text_doc.shape = text();
        text_doc.media_type = std::string(metrics::kPrometheusContentType);
        return text_doc;
    }();
    return doc;
}

}  // namespace daq::web_api
