#include "daq/web_api/http_types.hpp"

#include <boost/beast/http/field.hpp>

namespace daq::web_api {

Response empty_response(http::status status) {
    Response response{status, 11};
    response.content_length(0);
    return response;
}

Response text_response(http::status status, std::string text) {
    Response response{status, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(text);
    response.prepare_payload();
    return response;
}

Response json_response(http::status status, std::string json) {
    Response response{status, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(json);
    response.prepare_payload();
    return response;
}

Target split_target(std::string_view target) {
    auto mark = target.find('?');
    if (mark == std::string_view::npos)
        return {target, {}};
    return {target.substr(0, mark), target.substr(mark + 1)};
}

}  // namespace daq::web_api
