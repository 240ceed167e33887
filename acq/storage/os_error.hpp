// Texts of operating-system errors as the storage layer reports them.
#pragma once

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "logging/debug_form.hpp"

namespace acq {

// "No such file or directory (os error 2)".
inline std::string os_error_display(int error_number) {
    return fmt::format("{} (os error {})", std::generic_category().message(error_number),
                       error_number);
}

// "Os { code: 2, message: \"No such file or directory\" }".
inline std::string os_error_debug(int error_number) {
    return logging::debug_os_error(std::error_code(error_number, std::generic_category()));
}

}  // namespace acq
