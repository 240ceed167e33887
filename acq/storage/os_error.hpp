// Texts of operating-system errors as the storage layer reports them.
#pragma once

#include <fmt/format.h>

#include <string>
#include <system_error>

namespace acq {

// "No such file or directory (os error 2)".
inline std::string os_error_display(int error_number) {
    return fmt::format("{} (os error {})", std::generic_category().message(error_number),
                       error_number);
}

// "Os { code: 2, message: \"No such file or directory\" }".
inline std::string os_error_debug(int error_number) {
    return fmt::format("Os {{ code: {}, message: {:?} }}", error_number,
                       std::generic_category().message(error_number));
}

}  // namespace acq
