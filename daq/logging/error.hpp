// Failures of the process-wide logging installation.
#pragma once

#include <string>
#include <string_view>

namespace logging {

struct [[nodiscard]] Error {
    enum class Kind {
        SetGlobalDefault,    // a subscriber is already installed
        CreateLogDirectory,  // carries the operating-system error
        NoDefaultDirectory,
    };

    Kind kind;
    std::string os_error;  // CreateLogDirectory only; shown in the debug form

    std::string_view display() const;  // "failed to create log directory", ...
    std::string debug() const;         // "CreateLogDirectory(Permission denied)", ...
};

}  // namespace logging
