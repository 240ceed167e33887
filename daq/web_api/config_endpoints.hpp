// Endpoints of the /server group besides shutdown: the data format of the package worker and
// the debug information about the host, this process and the acquisitions.
#pragma once

#include "daq/web_api/route.hpp"

namespace daq::web_api {

// PUT /server/data-format: (re)starts the packager with the board model and stop words.
Endpoint set_packager_configuration;

// GET /server/debug-info: host and process figures (CPU use sampled over 200 ms), the total
// size of the acquisitions and the output directory.
Endpoint debug_info;

}  // namespace daq::web_api
