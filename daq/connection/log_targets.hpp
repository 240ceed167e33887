// The log targets of the connection layer, one per module path.
#pragma once

namespace daq {

inline constexpr const char* kConnectionTarget = "veskdaq_rs::connection";
inline constexpr const char* kSerialTarget = "veskdaq_rs::connection::serial";
inline constexpr const char* kD2xxTarget = "veskdaq_rs::connection::d2xx";
inline constexpr const char* kD3xxTarget = "veskdaq_rs::connection::d3xx";
inline constexpr const char* kUdpTarget = "veskdaq_rs::connection::udp";

}  // namespace daq
