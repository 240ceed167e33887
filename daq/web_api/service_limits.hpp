// What the HTTP service allows a client: the largest request body and header, how long a client
// may take to send a request or may keep an idle connection open, and what one HTTP/2
// connection may make the service hold at once.
#pragma once

#include <chrono>
#include <cstdint>

namespace daq::web_api {

// Bytes a request's header may take: the request line and header fields of HTTP/1.1, the
// decoded fields of an HTTP/2 header block (each counted as name, value and 32 bytes, as HTTP/2
// counts a header list). A larger one is refused with 431.
inline constexpr std::uint32_t kHeaderLimit = 8 * 1024;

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
    // HTTP/2 carries many requests at once on one connection. These bound what one connection
    // makes the service hold: answers built but not yet taken by the client (no further request
    // of the connection is handled while they reach this), and request bodies received but not
    // yet handled (beyond it, flow control holds every stream back but one, which may go on up
    // to `max_body_size` as on an HTTP/1.1 connection).
    std::uint64_t http2_held_answer_bytes = std::uint64_t{16} << 20;  // 16 MiB
    std::uint64_t http2_held_body_bytes = std::uint64_t{16} << 20;    // 16 MiB
};

}  // namespace daq::web_api
