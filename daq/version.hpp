// The server's version, taken from the project() call in the top-level CMakeLists.txt (the one
// place it is written; the Python package's metadata reads it from there too).
#pragma once

#include <string_view>

namespace daq {

inline constexpr std::string_view kVersion = VESK_VERSION;

}  // namespace daq
