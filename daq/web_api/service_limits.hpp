// What the HTTP service allows a client: the largest request body, and how long a client may
// take to send a request or may keep an idle connection open.
#pragma once

#include <chrono>
#include <cstdint>

namespace daq::web_api {

struct ServiceLimits {
    // Bodies above this are refused with 413 (and the connection closed): well above any
    // calibration file, so large uploads go through, while no client can claim unbounded memory.
    std::uint64_t max_body_size = std::uint64_t{1} << 30;  // 1 GiB
    // The longest a client may take to send a request's header (counted from its first byte,
    // or from the connection for a new one), and the longest a body upload or a response
    // transfer may stall. A late request is answered 408.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
    // How long a keep-alive connection may wait for its next request before it is closed.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
};

}  // namespace daq::web_api
