// The debug form in which values reach the log, in one notation: a struct as
// `Name { field: value, .. }`, a wrapper as `Name(value)`, an optional as `Some(value)` or
// `None`, a text quoted and escaped, a list as `[a, b]`, numbers and flags as they are, and a
// type with a `debug()` member as that member gives it. Span fields and messages that show a
// request, a connection, a setting or an operating-system error use it.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace logging {

// A text quoted, with quotes, backslashes and control bytes escaped: "day1/run3".
std::string debug_quote(std::string_view text);

// A duration: 5ms, 1.9ms, 800ms, 1.5s, 250µs, 10ns.
std::string debug_duration(std::chrono::nanoseconds duration);

// One field of a struct's debug form, its value already in debug form.
struct DebugField {
    std::string_view name;
    std::string value;
};

// "Name { a: 1, b: "x" }".
std::string debug_struct(std::string_view name, const std::vector<DebugField>& fields);

// "Name(value)", the value already in debug form.
std::string debug_tuple(std::string_view name, std::string_view value);

// A value shown by its type alone, its fields left out: "Sender { .. }".
std::string debug_opaque(std::string_view name);

// An operating-system error: Os { code: 97, message: "..." }.
std::string debug_os_error(const std::error_code& error);

template <class T>
concept HasDebugForm = requires(const T& value) {
    { value.debug() } -> std::convertible_to<std::string_view>;
};

// The debug form of a value, by its type.
inline std::string debug_value(std::string_view text) {
    return debug_quote(text);
}
inline std::string debug_value(const std::string& text) {
    return debug_quote(text);
}
inline std::string debug_value(const char* text) {
    return debug_quote(text);
}
inline std::string debug_value(bool flag) {
    return flag ? "true" : "false";
}
template <std::integral T>
std::string debug_value(T number) {
    return fmt::format("{}", +number);  // a byte-sized number as a number
}
template <HasDebugForm T>
std::string debug_value(const T& value) {
    return std::string(value.debug());
}
template <class T>
std::string debug_value(const std::vector<T>& items);
template <class T>
std::string debug_value(const std::optional<T>& value) {
    return value ? debug_tuple("Some", debug_value(*value)) : "None";
}
template <class T>
std::string debug_value(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + debug_value(items[i]);
    return out + "]";
}

// A field named `name` holding `value` in its debug form.
template <class T>
DebugField debug_field(std::string_view name, const T& value) {
    return {name, debug_value(value)};
}

}  // namespace logging
