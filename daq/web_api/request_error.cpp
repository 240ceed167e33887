/*
 * Holds one table with the name, client text and HTTP status of each failure kind, and answers
 * every RequestError question from it. A response is assembled from the same row: its status
 * becomes the HTTP status, its display text the message, and the kind's numeric value the
 * error_id.
 */
#include "daq/web_api/request_error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "common/error_table.hpp"
#include "daq/web_api/responses.hpp"

namespace daq::web_api {

namespace {

using Kind = RequestError::Kind;
using enum http::status;

// The texts are views of string literals, so the views handed out by display() and debug() stay
// valid after the RequestError is gone.
struct KindFacts {
    Kind kind;
    std::string_view debug;
    std::string_view display;
    http::status status;
};

// Rows stand in the order of the enumeration, and the template argument names its last kind. A
// kind appended there needs a row at the end here and has to replace that argument.
constexpr auto kFacts = common::error_table<Kind::NoSampleMetadata, KindFacts>({
    {Kind::UnknownError, "UnknownError", "unknown error occurred", internal_server_error},
    {Kind::InvalidArguments, "InvalidArguments", "invalid arguments", bad_request},
    {Kind::InvalidConnectionType, "InvalidConnectionType", "invalid connection type", conflict},
    {Kind::ConnectionConfigurationFailed, "ConnectionConfigurationFailed",
     "failed to configure connection", internal_server_error},
    {Kind::NoConnection, "NoConnection", "there is no connection", conflict},
    {Kind::ConnectionFailed, "ConnectionFailed", "failed to open a connection", bad_request},
    {Kind::DisconnectFailed, "DisconnectFailed", "failed to disconnect", internal_server_error},
    {Kind::AcquisitionExists, "AcquisitionExists", "already exists", bad_request},
    {Kind::InvalidAcquisitionName, "InvalidAcquisitionName", "acquisition name is invalid",
     bad_request},
    {Kind::NoSuchAcquisition, "NoSuchAcquisition", "no acquisition with the given name",
     bad_request},
    {Kind::EventIndexOutOfBounds, "EventIndexOutOfBounds", "event index out of bounds",
     bad_request},
    {Kind::EventUnreadable, "EventUnreadable", "event could not be read", internal_server_error},
    {Kind::WorkersNotStarted, "WorkersNotStarted", "workers were not started", precondition_failed},
    {Kind::ResponseTimeout, "ResponseTimeout", "timed out while waiting for a response",
     request_timeout},
    {Kind::MonitoringOff, "MonitoringOff", "live monitoring is turned off", not_found},
    {Kind::NoSampledEvent, "NoSampledEvent", "no event has been sampled yet", not_found},
    {Kind::NoSampleMetadata, "NoSampleMetadata",
     "no output acquisition with metadata to parse the sampled events with", not_found},
});

const KindFacts& facts(Kind kind) {
    return common::row_of(kFacts, kind);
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

// For NoSampledEvent this gives a 404 with the body {"error_id":15,"message":"no event has been
// sampled yet"}.
Response RequestError::response() const {
    return json_response(status(), ErrorResponse::from(*this).to_json());
}

// Copies the display text, so the body owns its message and can be changed without touching the
// table.
ErrorResponse ErrorResponse::from(const RequestError& error) {
    return {error.error_id(), std::string(error.display())};
}

// Serializing through a JSON object takes care of quoting and escaping the message; the keys come
// out in the order they are assigned.
std::string ErrorResponse::to_json() const {
    boost::json::object body;
    body["error_id"] = error_id;
    body["message"] = message;
    return boost::json::serialize(body);
}

}  // namespace daq::web_api
