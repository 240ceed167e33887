// The failures an endpoint reports to its client. Each kind has a fixed position (its
// `error_id`), display text and HTTP status; the response body is
// {"error_id": <position>, "message": <display text>} with the content type application/json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "daq/web_api/http_types.hpp"

namespace daq::web_api {

struct [[nodiscard]] RequestError {
    // The order is the client-visible error id: never reorder or remove a kind.
    enum class Kind : std::uint8_t {
        UnknownError,
        InvalidArguments,
        InvalidConnectionType,
        ConnectionConfigurationFailed,
        NoConnection,
        ConnectionFailed,
        DisconnectFailed,
        AcquisitionExists,
        InvalidAcquisitionName,
        NoSuchAcquisition,
        EventIndexOutOfBounds,
        EventUnreadable,
        WorkersNotStarted,
        ResponseTimeout,
        // Live monitoring (GET /monitor/...): nothing to show.
        MonitoringOff,
        NoSampledEvent,
        NoSampleMetadata,
    };

    Kind kind;

    RequestError(Kind k) : kind(k) {}
    bool operator==(Kind k) const { return kind == k; }
    bool operator==(const RequestError&) const = default;

    std::uint8_t error_id() const { return static_cast<std::uint8_t>(kind); }
    std::string_view display() const;  // "no acquisition with the given name", ...
    std::string_view debug() const;    // "NoSuchAcquisition", ...
    http::status status() const;

    Response response() const;
};

// The body of every RequestError response, e.g. {"error_id":9,"message":"no acquisition ..."}.
struct ErrorResponse {
    std::uint8_t error_id;
    std::string message;

    static ErrorResponse from(const RequestError& error);
    std::string to_json() const;
};

}  // namespace daq::web_api
