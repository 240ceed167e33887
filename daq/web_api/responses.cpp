/*
 * Builds the service's responses: the ones with content pass through with_body, which sets the
 * content type, the body and then the length, while empty_response sets a zero length itself.
 */
#include "daq/web_api/responses.hpp"

#include <boost/beast/http/field.hpp>

#include "daq/web_api/json_text.hpp"

namespace daq::web_api {

namespace {

Response with_body(http::status status, std::string_view content_type, std::string body) {
    Response response{status, 11};
    response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    // Derives Content-Length from the body, so it must come after the body is set: a body of "{}"
    // gives a length of 2.
    response.prepare_payload();
    return response;
}

}  // namespace

Response empty_response(http::status status) {
    Response response{status, 11};
    response.content_length(0);
    return response;
}

Response text_response(http::status status, std::string text) {
    return with_body(status, "text/plain; charset=utf-8", std::move(text));
}

Response json_response(http::status status, std::string json) {
    return with_body(status, "application/json", std::move(json));
}

Response json_ok(const boost::json::value& value) {
    return json_response(http::status::ok, json_text(value));
}

Response null_ok() {
    return json_response(http::status::ok, "null");
}

Response octet_ok(std::string bytes) {
    return with_body(http::status::ok, "application/octet-stream", std::move(bytes));
}

}  // namespace daq::web_api
