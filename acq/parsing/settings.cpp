/*
 * Reads settings out of Params, falling back to a default when a value has the wrong form, and
 * adds and multiplies sizes with overflow checks. The read_one overloads choose the conversion by
 * the field's type and use the field's current value as the fallback, so fields must hold their
 * defaults before they are read.
 */
#include "acq/parsing/settings.hpp"

#include <charconv>
#include <regex>
#include <string>

#include "acq/storage/yaml_value.hpp"

namespace acq::settings {
namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Plain scalars that YAML reads as null, a boolean or a float are not texts.
bool plain_scalar_is_text(const std::string& s) {
    // Static, so the costly regex is built only once. The whole scalar must match: 1E5 counts as a
    // float, 1F5 does not.
    static const std::regex kNonText(R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|)"
                                     R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|)"
                                     R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
    return !s.empty() && !std::regex_match(s, kNonText);
}

bool is_text(const YAML::Node& node) {
    if (!node.IsDefined() || !node.IsScalar())
        return false;
    const std::string& tag = node.Tag();
    // Quoted scalars carry the tag "!" and are texts whatever they contain, so this comes before
    // the number tests.
    if (tag == "!" || tag == "tag:yaml.org,2002:str")
        return true;
    if (yaml_integer(node) || yaml_unsigned(node))
        return false;
    return plain_scalar_is_text(node.Scalar());
}

}  // namespace

std::uint64_t u64(const Params& params, std::string_view key, std::uint64_t fallback) {
    return yaml_unsigned(params.find(key)).value_or(fallback);
}

std::uint16_t u16(const Params& params, std::string_view key, std::uint16_t fallback) {
    auto value = yaml_unsigned(params.find(key));
    // Larger integers wrap instead of falling back: 70000 becomes 4464.
    return value ? static_cast<std::uint16_t>(*value & 0xFFFF) : fallback;
}

std::uint16_t hex_text_u16(const Params& params, std::string_view key, std::uint16_t fallback) {
    YAML::Node node = params.find(key);
    if (!is_text(node))
        return fallback;
    const std::string& text = node.Scalar();
    for (char c : text)
        if (!is_hex_digit(c))
            return fallback;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // Catches an empty text and one too large for 64 bits. A quoted "12345" passes and is cut from
    // 0x12345 to 0x2345.
    if (ec != std::errc() || end != text.data() + text.size())
        return fallback;
    return static_cast<std::uint16_t>(value & 0xFFFF);
}

void read_one(const Params& params, std::string_view key, std::uint16_t& field) {
    field = u16(params, key, field);
}

void read_one(const Params& params, std::string_view key, std::uint64_t& field) {
    field = u64(params, key, field);
}

// HexText is passed by value but holds a reference, so the assignment reaches the caller's field.
void read_one(const Params& params, std::string_view key, HexText field) {
    field.field = hex_text_u16(params, key, field.field);
}

// The builtin reports a wrapped sum, which lets callers refuse settings before a wrong size is
// used.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

}  // namespace acq::settings
