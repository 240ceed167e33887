// One entry of the route table: where a request goes and how the operation is documented.
// The router and the API document are both built from the same table.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "daq/auth/role.hpp"
#include "daq/web_api/http_types.hpp"
#include "daq/web_api/model_doc.hpp"
#include "daq/web_api/server_state.hpp"

namespace daq::web_api {

// What a handler gets: the request, its split target, and the server state.
struct RequestContext {
    const Request& request;
    std::string_view path;
    std::string_view query;
    const ServerState& state;
    std::string_view client;  // the peer's address
    // The name of the request's token, for logs and records; "-" for a service without tokens.
    std::string_view token = "-";
};

// The signature of every endpoint, so that a group's header declares them in a line
// (`Endpoint show, show_all;`); each is defined as a function taking the RequestContext.
using Endpoint = boost::asio::awaitable<Response>(RequestContext context);
using Handler = std::function<Endpoint>;

struct ResponseDoc {
    unsigned status;
    std::string description;
    const ModelDoc* body = nullptr;  // null when the response has no documented body
};

// How the API document shows a route. Every route of the API has one: the document is built
// from the route table at service start and refuses a route without operation id, tag, summary
// or responses.
struct RouteDoc {
    std::string operation_id;
    std::string tag;
    std::string summary;
    std::string description;          // what follows the summary; may be empty
    const ModelDoc* query = nullptr;  // the query model, if the route reads one
    const ModelDoc* body = nullptr;   // the request body, if the route reads one
    std::vector<ResponseDoc> responses;
    // The body may travel as query keys instead (`query`), for a GET that a browser sends: the
    // document then shows only the query form, since browsers send no body with GET (and
    // OpenAPI 3.0 gives a GET's body no meaning), while the body's rejections stay listed.
    bool body_also_in_query = false;
};

struct Route {
    http::verb method;
    std::string path;  // exact, or ending in "/*rest" for everything below a prefix
    Handler handler;
    RouteDoc doc;
    // The role a token needs for the route when the service has tokens (access.hpp); a route
    // that does not say is for admin tokens only.
    auth::Role role = auth::Role::admin;
};

// Every route of the API in table order, each with its documentation.
std::vector<Route> api_routes();

// What the service serves: the API's routes, then the API document (built here from them), its
// interactive page and the debug page. Throws std::logic_error for an undocumented API route.
std::vector<Route> service_routes();

}  // namespace daq::web_api
