// One entry of the route table: where a request goes and how the operation is documented.
// The router and the API document are both built from the same table.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "daq/web_api/http_types.hpp"
#include "daq/web_api/server_state.hpp"

namespace daq::web_api {

// What a handler gets: the request, its split target, and the server state.
struct RequestContext {
    const Request& request;
    std::string_view path;
    std::string_view query;
    const ServerState& state;
};

// The signature of every endpoint, so that a group's header declares them in a line
// (`Endpoint show, show_all;`); each is defined as a function taking the RequestContext.
using Endpoint = boost::asio::awaitable<Response>(RequestContext context);
using Handler = std::function<Endpoint>;

struct ResponseDoc {
    unsigned status;
    std::string description;
    std::string body_schema;  // empty when the response has no documented body
};

struct RouteDoc {
    std::string operation_id;
    std::string tag;
    std::string summary;
    std::string description;
    std::string query_model;  // empty: no query parameters
    std::string body_model;   // empty: no body; "binary" for raw bytes
    std::vector<ResponseDoc> responses;
};

struct Route {
    http::verb method;
    std::string path;  // exact, or ending in "/*rest" for everything below a prefix
    Handler handler;
    RouteDoc doc;
};

// Every route of the API in table order; routes whose endpoints are not built yet answer 501.
std::vector<Route> api_routes();

}  // namespace daq::web_api
