// HTTP message types shared by the router, the handlers and the session loop.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <string>
#include <string_view>

#include "daq/web_api/request_body.hpp"

namespace daq::web_api {

namespace http = boost::beast::http;

using Request = http::request<RequestBody>;
using Response = http::response<http::string_body>;

// Splits a request target into its path and its query string (without the '?').
struct Target {
    std::string_view path;
    std::string_view query;
};
Target split_target(std::string_view target);

}  // namespace daq::web_api
