// Fuzz target for the HTTP/2 side of the service: the input is a sequence of frames, each
// written as [kind][flags][stream][length][payload of `length` bytes], that follows the
// connection preface on one connection to the live service of http_target.hpp. The low four
// bits of `kind` pick the frame type (HEADERS, CONTINUATION, DATA, SETTINGS, WINDOW_UPDATE,
// RST_STREAM, PING, PRIORITY, GOAWAY), the high four bits repeat the frame up to 16 times (for
// floods). The service must answer with HTTP/2 frames, beginning with its SETTINGS, or close,
// never crash or hang, and serve the next connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/http_target.hpp"

namespace vesk_fuzz {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::uint8_t kFrameTypes[] = {0x1, 0x9, 0x0, 0x4, 0x8, 0x3, 0x6, 0x2, 0x7};

// One frame on the wire: the 9-byte header and the payload.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length),       static_cast<char>(type),
                    static_cast<char>(flags),        static_cast<char>(stream >> 24),
                    static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                    static_cast<char>(stream)};
    return out.append(payload);
}

// The preface and the frames the input describes.
inline std::string http2_connection_bytes(std::string_view input) {
    std::string out(kHttp2Preface);
    for (std::size_t at = 0; at + 4 <= input.size();) {
        const auto kind = static_cast<std::uint8_t>(input[at]);
        const auto flags = static_cast<std::uint8_t>(input[at + 1]);
        const auto stream = static_cast<std::uint8_t>(input[at + 2]);
        const std::size_t length = static_cast<std::uint8_t>(input[at + 3]);
        at += 4;
        auto payload = input.substr(at, length);
        at += payload.size();
        const auto type = kFrameTypes[(kind & 0x0F) % std::size(kFrameTypes)];
        for (int copy = 0; copy <= kind >> 4; ++copy)
            out += frame(type, flags, stream, payload);
    }
    return out;
}

// The service's answer begins with a SETTINGS frame on stream 0, or it closed at once.
inline bool begins_with_settings(std::string_view answer) {
    return answer.empty() ||
           (answer.size() >= 9 && answer[3] == 0x4 && answer.substr(5, 4) == std::string(4, '\0'));
}

class Http2Target {
  public:
    int operator()(const std::uint8_t* data, std::size_t size) {
        std::string_view input(reinterpret_cast<const char*>(data), size);
        if (!begins_with_settings(service_.exchange(http2_connection_bytes(input))))
            std::abort();
        return 0;
    }

  private:
    HttpTarget service_;
};

// The libFuzzer form: one service for the whole run.
inline int http2_frames(const std::uint8_t* data, std::size_t size) {
    static Http2Target target;
    return target(data, size);
}

}  // namespace vesk_fuzz
