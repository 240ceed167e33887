// Small helpers for the connection layer's log records and debug forms.
#pragma once

#include "logging/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace daq {

inline constexpr const char* kConnectionTarget = "veskdaq_rs::connection";
inline constexpr const char* kSerialTarget = "veskdaq_rs::connection::serial";
inline constexpr const char* kD2xxTarget = "veskdaq_rs::connection::d2xx";
inline constexpr const char* kD3xxTarget = "veskdaq_rs::connection::d3xx";
inline constexpr const char* kUdpTarget = "veskdaq_rs::connection::udp";

// Emits an event inside an explicit span: coroutines hop threads, so the thread's current span
// is not theirs.
template <typename... Args>
void log_in(const logging::Span& span, logging::Level level, fmt::format_string<Args...> format,
            Args&&... args) {
    if (!logging::enabled(level, span.target()))
        return;
    logging::emit(level, span.target(), fmt::format(format, std::forward<Args>(args)...), {},
                  &span);
}

// A span that is passed explicitly instead of becoming the thread's current one.
inline logging::Span explicit_span(const char* target, std::string name,
                                   std::vector<logging::Field> fields,
                                   const logging::Span* parent) {
    return logging::Span(target, std::move(name), std::move(fields), parent, false);
}

// A text in its debug form: quoted, with quotes, backslashes and control bytes escaped.
std::string debug_quote(std::string_view text);

// A duration in its debug form: 5ms, 1.9ms, 800ms, 1.5s, 250µs, 10ns.
std::string debug_duration(std::chrono::nanoseconds duration);

// An operating-system error in its debug form: Os { code: 97, message: "..." }.
std::string debug_os_error(const std::error_code& error);

}  // namespace daq
