// The OpenAPI 3.0 document of the API, built from the route table and the models' descriptions
// of their members. It is built once when the service starts and served unchanged.
#pragma once

#include <boost/json/object.hpp>

#include <vector>

#include "daq/web_api/route.hpp"

namespace daq::web_api {

// Paths in sorted order, the operations of one path merged under it; the component schemas of
// the models the API exchanges. Besides the responses a route documents, a route that reads a
// query documents the 400 of an undecodable query, and one that reads a JSON body the 400, 415
// and 422 of a body that is not JSON, not sent as JSON or does not fit the model.
//
// Throws std::logic_error when a route lacks its operation id, tag, summary or responses, two
// routes share an operation id, or a schema reference names no component: a route cannot be
// served without its documentation.
boost::json::object openapi_document(const std::vector<Route>& routes);

}  // namespace daq::web_api
