// GET /metrics: the pipeline's counters and the server's state in the Prometheus text exposition
// format 0.0.4. Counters are those of GET /server/stats, equal to them read at the same moment
// (they count from the service's start and never decrease while it runs); gauges tell the board
// connection, the output, the bytes in flight, the output's free disk space, the alarms and the
// uptime.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daq/metrics/alarm_rules.hpp"
#include "daq/metrics/alarm_webhook.hpp"
#include "daq/workers/pipeline_stats.hpp"

namespace daq::metrics {

inline constexpr std::string_view kPrometheusContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// Everything one scrape shows.
struct ScrapeFigures {
    workers::PipelineCounts counts;
    std::uint64_t bytes_in_flight = 0;
    std::uint64_t max_bytes_in_flight = 0;
    bool board_connected = false;
    bool output_selected = false;
    std::optional<std::uint64_t> disk_free_bytes;  // left out without an output
    double uptime_seconds = 0;
    std::array<AlarmStatus, kAlarmNames.size()> alarms;
    WebhookCounts webhook;
};

std::string prometheus_text(const ScrapeFigures& figures);

}  // namespace daq::metrics
