#pragma once

namespace daq {

inline constexpr const char* kVersion = "0.2.5";

}  // namespace daq
