// Endpoints of the /acq group: create, inspect, read, rename and delete acquisitions under the
// output directory, read and write their misc data, and choose the output acquisition. File
// work runs on the blocking pool. Every name from a client is resolved with
// `resolve_acquisition_name`: nothing outside the output directory is created, read, moved or
// deleted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "daq/web_api/route.hpp"

namespace daq::web_api {

boost::asio::awaitable<Response> create_acquisition(RequestContext context);
boost::asio::awaitable<Response> delete_acquisition(RequestContext context);
boost::asio::awaitable<Response> get_output(RequestContext context);
boost::asio::awaitable<Response> set_output(RequestContext context);
boost::asio::awaitable<Response> list_acquisitions(RequestContext context);
boost::asio::awaitable<Response> show(RequestContext context);
boost::asio::awaitable<Response> show_all(RequestContext context);
boost::asio::awaitable<Response> event(RequestContext context);
boost::asio::awaitable<Response> misc_data(RequestContext context);
boost::asio::awaitable<Response> set_misc_data(RequestContext context);
boost::asio::awaitable<Response> move_acquisition(RequestContext context);

}  // namespace daq::web_api
