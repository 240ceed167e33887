// The monitoring endpoints of the server: its history, its alarms and its metrics for a
// scraper. All three read the monitor and the counters only, so polling them costs the
// recording nothing; they answer without a log span, as GET /server/stats does.
#pragma once

#include "daq/web_api/route.hpp"

namespace daq::web_api {

// GET /server/history?seconds=600: one sample per second of the pipeline, oldest first.
// `seconds` outside 1..3600 is InvalidArguments.
// GET /server/alarms: every alarm rule and its state.
// GET /metrics: the Prometheus text exposition format.
Endpoint server_history, server_alarms, metrics;

}  // namespace daq::web_api
