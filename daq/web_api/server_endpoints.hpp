// Endpoints of the /server group.
#pragma once

#include "daq/web_api/route.hpp"

namespace daq::web_api {

// PUT /server/shutdown: stops the workers, then answers 200 with an empty body. The service
// itself keeps running until its task is aborted.
Endpoint shutdown;

// GET /server/stats: what the acquisition pipeline counted since the service started: received,
// stored, and dropped with the reason.
Endpoint server_stats;

}  // namespace daq::web_api
