// The workers' log targets, one per C++ namespace: `daq::workers::X` logs as
// "veskdaq_rs::workers::X". Users filter on these names in the log settings, so they stay as they
// are. One mapping: the request/response protocol (`protocol.hpp`, namespace `daq::workers`) logs
// as "veskdaq_rs::workers::util".
#pragma once

namespace daq::workers {

inline constexpr const char* kWorkersTarget = "veskdaq_rs::workers";
inline constexpr const char* kProtocolTarget = "veskdaq_rs::workers::util";
inline constexpr const char* kConnectionTarget = "veskdaq_rs::workers::connection";
inline constexpr const char* kPackagerTarget = "veskdaq_rs::workers::packager";
inline constexpr const char* kStoragerTarget = "veskdaq_rs::workers::storager";
inline constexpr const char* kAnswersTarget = "veskdaq_rs::workers::answers";

}  // namespace daq::workers
