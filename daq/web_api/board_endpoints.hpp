// Endpoints of the /board group: raw commands to the board as hex texts. PUT writes commands
// that expect no answer, through the connection worker, in order; GET writes register reads
// straight to the connection and waits for their answers, matched by the ids stamped into them.
#pragma once

#include <chrono>
#include <cstddef>

#include "daq/web_api/route.hpp"

namespace daq::web_api {

// A read of n commands waits at most kReadLimitPerCommand x min(n, kReadLimitCommands).
inline constexpr std::chrono::milliseconds kReadLimitPerCommand{50};
inline constexpr std::size_t kReadLimitCommands = 100;

std::chrono::milliseconds read_time_limit(std::size_t commands);

// PUT /board/raw
Endpoint write;
// GET /board/raw; the packages also come as query keys, which a browser can send with GET
Endpoint read;

}  // namespace daq::web_api
