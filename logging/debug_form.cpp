/*
 * Turns texts, durations, structs, wrappers and system errors into the one-line notation used in
 * the log. The functions share no state and return fresh strings. The struct, tuple and opaque
 * forms insert names and values exactly as given, so a text must already be quoted before it
 * reaches them; debug_os_error shows the path, passing each value through debug_field first.
 */
#include "logging/debug_form.hpp"

#include <algorithm>
#include <cstdint>

namespace logging {

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    // Bytes are read unsigned, so those from 0x80 up pass unchanged and UTF-8 text stays readable;
    // as signed chars they would compare below 0x20 and be escaped.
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
        // Padding to `digits` keeps leading zeros: 1'050'000 ns gives whole 1 and fraction 50000,
        // padded to "050000", trimmed to "05", hence "1.05ms".
        std::string part = fmt::format("{:0{}}", fraction, digits);
        while (!part.empty() && part.back() == '0')
            part.pop_back();
        text += "." + part;
    }
    return text + std::string(unit);
}

}  // namespace

std::string debug_duration(std::chrono::nanoseconds duration) {
    // A negative duration becomes 0 and prints as "0ns".
    auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    if (ns >= 1'000'000'000)
        return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000)
        return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000)
        return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

std::string debug_struct(std::string_view name, const std::vector<DebugField>& fields) {
    if (fields.empty())
        return std::string(name);
    std::string out(name);
    out += " {";
    for (std::size_t i = 0; i < fields.size(); ++i)
        out += fmt::format("{} {}: {}", i ? "," : "", fields[i].name, fields[i].value);
    return out + " }";
}

std::string debug_tuple(std::string_view name, std::string_view value) {
    return fmt::format("{}({})", name, value);
}

std::string debug_opaque(std::string_view name) {
    return fmt::format("{} {{ .. }}", name);
}

std::string debug_os_error(const std::error_code& error) {
    return debug_struct(
        "Os", {debug_field("code", error.value()), debug_field("message", error.message())});
}

}  // namespace logging
