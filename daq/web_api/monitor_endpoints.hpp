// Endpoints of the /monitor group: the live view of the events being recorded.
#pragma once

#include "daq/web_api/route.hpp"

namespace daq::web_api {

// GET /monitor/event: the latest sampled event, parsed and pedestal-corrected; 404 when there
// is none (monitoring off, nothing sampled, or nothing to parse it with).
Endpoint monitor_event;

// GET /monitor/histograms: the peak histograms with the bins the query asks for (400 for bins
// out of bounds); 404 with monitoring off.
Endpoint monitor_histograms;

// PUT /monitor/histograms/reset: starts counting again; 404 with monitoring off.
Endpoint reset_monitor_histograms;

}  // namespace daq::web_api
