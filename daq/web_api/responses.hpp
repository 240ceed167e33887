// Every response the service builds: HTTP/1.1, a status, and a body of one content type.
#pragma once

#include <boost/json/value.hpp>

#include <string>

#include "daq/web_api/http_types.hpp"

namespace daq::web_api {

// A status without a body (Content-Length: 0).
Response empty_response(http::status status);
// A body of "text/plain; charset=utf-8".
Response text_response(http::status status, std::string text);
// A body of "application/json".
Response json_response(http::status status, std::string json);

// A JSON value as a 200 response with the content type application/json.
Response json_ok(const boost::json::value& value);
// 200 with the JSON body null: the answer of an endpoint that succeeds without data.
Response null_ok();
// 200 with raw bytes as "application/octet-stream".
Response octet_ok(std::string bytes);

}  // namespace daq::web_api
