// Endpoints of the /acq group, one file per concern. Every acquisition name from a client is
// resolved beneath the output directory (acquisition_endpoint_support.hpp).
#pragma once

#include "daq/web_api/route.hpp"

namespace daq::web_api {

// acquisition_lifecycle_endpoints.cpp: what exists. POST and DELETE /acq (a deleted output
// acquisition stops receiving data first), PUT /acq/move, GET and PUT /acq/output.
Endpoint create_acquisition, delete_acquisition, move_acquisition, get_output, set_output;

// acquisition_listing_endpoints.cpp: GET /acq/list (names that can be answered as text),
// /acq/show and /acq/show-all (one pool task per acquisition; the first failure in list
// order ends it).
Endpoint list_acquisitions, show, show_all;

// acquisition_data_endpoints.cpp: raw bytes. GET /acq/event (an event as stored), GET and PUT
// /acq/misc-data (the calibrations kept beside the events, stored as sent).
Endpoint event, misc_data, set_misc_data;

}  // namespace daq::web_api
