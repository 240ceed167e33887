#include "daq/web_api/documentation_endpoints.hpp"

#include <boost/beast/http/field.hpp>

#include <memory>
#include <stdexcept>

#include "daq/web_api/responses.hpp"
#include "daq/web_assets/web_assets.hpp"

namespace daq::web_api {

namespace {

using http::verb;

// Answers the same prepared response to every request.
Handler serve_fixed(Response response) {
    // Copies of the handler share this one response. Each request gets its own copy of it, so the
    // const original stays unchanged.
    auto shared = std::make_shared<const Response>(std::move(response));
    return [shared](RequestContext) -> boost::asio::awaitable<Response> { co_return *shared; };
}

Response file_response(const web_assets::Asset& asset) {
    // In Beast, 11 stands for HTTP/1.1.
    Response response{http::status::ok, 11};
    response.set(http::field::content_type, asset.content_type);
    response.body() = std::string(asset.bytes);
    // Has to follow the body, because it sets Content-Length from the body's size.
    response.prepare_payload();
    return response;
}

// The embedded file at `path`; a missing one is a build fault, found at service start.
Handler serve_asset(std::string_view path) {
    const auto* asset = web_assets::find(path);
    if (!asset)
        throw std::logic_error("no embedded page file " + std::string(path));
    return serve_fixed(file_response(*asset));
}

// The API page's own files, below /api/.
boost::asio::awaitable<Response> api_page_file(RequestContext context) {
    // Embedded names have no leading slash, so a request for /api/app.js looks up api/app.js.
    const auto* asset = web_assets::find(context.path.substr(1));
    co_return asset ? file_response(*asset) : empty_response(http::status::not_found);
}

Response redirect(std::string_view location) {
    // A 307 is temporary and keeps the request method.
    Response response = empty_response(http::status::temporary_redirect);
    response.set(http::field::location, location);
    return response;
}

// The pages' files hold no data and are open to every client: a browser sends no token when it
// loads a page; the data the page then asks for needs one.
Route page(std::string path, Handler handler) {
    return Route{verb::get, std::move(path), std::move(handler), {}, auth::Role::open};
}

}  // namespace

std::vector<Route> documentation_routes(std::string openapi_json) {
    return {
        page("/openapi.json",
             serve_fixed(json_response(http::status::ok, std::move(openapi_json)))),
        page("/api", serve_fixed(redirect("/api/"))),
        page("/api/", serve_asset("api/index.html")),
        page("/api/*rest", api_page_file),
        page("/", serve_asset("index.html")),
        page("/index.html", serve_asset("index.html")),
        page("/jquery-3.6.0.min.js", serve_asset("jquery-3.6.0.min.js")),
        page("/chart-4.0.1.umd.js", serve_asset("chart-4.0.1.umd.js")),
        page("/favicon.ico", serve_asset("favicon.ico")),
    };
}

}  // namespace daq::web_api
