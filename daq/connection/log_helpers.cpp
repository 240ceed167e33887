/*
 * Renders strings, durations and system errors as the debug text used in log records.
 */
#include "daq/connection/log_helpers.hpp"

namespace daq {

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    // The bytes are taken as unsigned because UTF-8 bytes from 0x80 up would be negative as signed
    // char and pass the `< 0x20` test. This way they are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

namespace {

// `whole` units and `fraction` parts of `scale`, trailing zeros of the fraction dropped.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits,
                          std::string_view unit) {
    std::string text = std::to_string(whole);
    if (fraction != 0) {
        // Zero padding keeps the decimal place: 1'050'000 ns gives whole 1 and fraction 50'000,
        // padded to 050000 and trimmed to 05, hence 1.05ms. `digits` has to match the scale, 6 for
        // a million.
        std::string part = fmt::format("{:0{}}", fraction, digits);
        while (!part.empty() && part.back() == '0')
            part.pop_back();
        text += "." + part;
    }
    return text + std::string(unit);
}

}  // namespace

std::string debug_duration(std::chrono::nanoseconds duration) {
    // Negative durations are clamped and print as 0ns.
    auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    if (ns >= 1'000'000'000)
        return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000)
        return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000)
        return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

std::string debug_os_error(const std::error_code& error) {
    return fmt::format("Os {{ code: {}, message: {} }}", error.value(),
                       debug_quote(error.message()));
}

}  // namespace daq
