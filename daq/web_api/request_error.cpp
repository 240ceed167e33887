#include "daq/web_api/request_error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <array>

namespace daq::web_api {

namespace {

struct KindFacts {
    std::string_view debug;
    std::string_view display;
    http::status status;
};

using enum http::status;

// Indexed by the kind's position.
constexpr std::array<KindFacts, 14> kFacts{{
    {"UnknownError", "unknown error occurred", internal_server_error},
    {"InvalidArguments", "invalid arguments", bad_request},
    {"InvalidConnectionType", "invalid connection type", conflict},
    {"ConnectionConfigurationFailed", "failed to configure connection", internal_server_error},
    {"NoConnection", "there is no connection", conflict},
    {"ConnectionFailed", "failed to open a connection", bad_request},
    {"DisconnectFailed", "failed to disconnect", internal_server_error},
    {"AcquisitionExists", "already exists", bad_request},
    {"InvalidAcquisitionName", "acquisition name is invalid", bad_request},
    {"NoSuchAcquisition", "no acquisition with the given name", bad_request},
    {"EventIndexOutOfBounds", "event index out of bounds", bad_request},
    {"EventUnreadable", "event could not be read", internal_server_error},
    {"WorkersNotStarted", "workers were not started", precondition_failed},
    {"ResponseTimeout", "timed out while waiting for a response", request_timeout},
}};

const KindFacts& facts(RequestError::Kind kind) {
    return kFacts.at(static_cast<std::size_t>(kind));
}

}  // namespace

std::string_view RequestError::display() const {
    return facts(kind).display;
}

std::string_view RequestError::debug() const {
    return facts(kind).debug;
}

http::status RequestError::status() const {
    return facts(kind).status;
}

Response RequestError::response() const {
    return json_response(status(), ErrorResponse::from(*this).to_json());
}

ErrorResponse ErrorResponse::from(const RequestError& error) {
    return {error.error_id(), std::string(error.display())};
}

std::string ErrorResponse::to_json() const {
    boost::json::object body;
    body["error_id"] = error_id;
    body["message"] = message;
    return boost::json::serialize(body);
}

}  // namespace daq::web_api
