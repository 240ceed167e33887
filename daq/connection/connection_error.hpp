// Error kinds of the board connection layer (every connection type: UDP, serial, D2XX, D3XX,
// and the device listing), with their fixed display texts.
#pragma once

#include <string>
#include <string_view>

namespace daq {

struct [[nodiscard]] ConnectionError {
    enum class Kind { OpenFailed, Dropped, ConfigureFailed, TimedOut, ListFailed, Other };

    Kind kind;

    ConnectionError(Kind k) : kind(k) {}
    bool operator==(Kind k) const { return kind == k; }
    bool operator==(const ConnectionError&) const = default;

    std::string_view display() const;  // "failed to connect", ...
    std::string_view debug() const;    // "OpenFailed", ...
};

}  // namespace daq
