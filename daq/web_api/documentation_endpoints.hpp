// The routes through which the service describes itself: the API document at /openapi.json,
// the interactive API page under /api and the debug page at / and /index.html. They are not
// part of the API document themselves.
#pragma once

#include <string>
#include <vector>

#include "daq/web_api/route.hpp"

namespace daq::web_api {

// `openapi_json` is the API document's text, served unchanged.
std::vector<Route> documentation_routes(std::string openapi_json);

}  // namespace daq::web_api
