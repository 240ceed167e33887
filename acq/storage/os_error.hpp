// Texts of operating-system errors as the storage layer reports them.
#pragma once

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <system_error>

#include "logging/debug_form.hpp"

namespace acq {

// "No such file or directory (os error 2)".
inline std::string os_error_display(int error_number) {
    return fmt::format("{} (os error {})", std::generic_category().message(error_number),
                       error_number);
}

// "No space left on device (ENOSPC, os error 28)": the errno named, for log lines.
inline std::string os_error_named(int error_number) {
    const char* name = ::strerrorname_np(error_number);
    return fmt::format("{} ({}, os error {})", std::generic_category().message(error_number),
                       name != nullptr ? name : "unknown errno", error_number);
}

// "Os { code: 2, message: \"No such file or directory\" }".
inline std::string os_error_debug(int error_number) {
    return logging::debug_os_error(std::error_code(error_number, std::generic_category()));
}

}  // namespace acq
