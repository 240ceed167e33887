// Endpoints of the /server group besides shutdown: the data format of the package worker and
// the debug information about the host, this process and the acquisitions.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "daq/web_api/route.hpp"

namespace daq::web_api {

// PUT /server/data-format: (re)starts the packager with the board model and stop words.
boost::asio::awaitable<Response> set_packager_configuration(RequestContext context);

// GET /server/debug-info: host and process figures (CPU use sampled over 200 ms), the total
// size of the acquisitions and the output directory.
boost::asio::awaitable<Response> debug_info(RequestContext context);

}  // namespace daq::web_api
