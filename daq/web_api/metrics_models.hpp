// The models of the monitoring routes of the /server group and /metrics: the history's query,
// its samples and the alarms as JSON, and how the API document shows them.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "daq/metrics/alarm_rules.hpp"
#include "daq/metrics/history.hpp"
#include "daq/web_api/extract.hpp"
#include "daq/web_api/model_doc.hpp"

namespace daq::web_api {

// GET /server/history?seconds=600: how far back, 1 to 3600 seconds.
struct HistoryQuery {
    static constexpr std::uint64_t kDefaultSeconds = 600;
    static constexpr std::uint64_t kMaxSeconds = 3600;
    std::uint64_t seconds = kDefaultSeconds;

    static std::expected<HistoryQuery, std::string> from_query(const QueryParams& query);
    bool in_range() const { return seconds >= 1 && seconds <= kMaxSeconds; }
    std::string debug() const;
    static const ModelDoc& doc();
};

// {"samples": [{"time", "events_in_per_s", ..., "disk_free_bytes"}, ...]}, oldest first.
boost::json::object history_json(const std::vector<metrics::HistorySample>& samples);
const ModelDoc& server_history_doc();

// {"alarms": [{"name", "state", "since", "detail"}, ...]} in rule order.
template <std::size_t N>
boost::json::object alarms_json(const std::array<metrics::AlarmStatus, N>& alarms);
boost::json::object alarm_json(const metrics::AlarmStatus& alarm);
const ModelDoc& server_alarms_doc();

// The Prometheus text of GET /metrics.
const ModelDoc& metrics_text_doc();

template <std::size_t N>
boost::json::object alarms_json(const std::array<metrics::AlarmStatus, N>& alarms) {
    boost::json::array listed;
    for (const metrics::AlarmStatus& alarm : alarms)
        listed.push_back(alarm_json(alarm));
    return {{"alarms", std::move(listed)}};
}

}  // namespace daq::web_api
