/*
 * Reads a plain YAML scalar as a 64-bit integer: reject quoted text, split off sign and base, then
 * convert the remaining digits as an unsigned magnitude. Both public readers share these steps and
 * apply their own sign and range rules last. Bad syntax, floats and overflow all come out as
 * nullopt.
 */
#include "acq/storage/yaml_value.hpp"

#include <charconv>
#include <string>

namespace acq {
namespace {

// Quoted scalars carry the non-specific tag "!"; plain ones "?" or an explicit tag.
bool is_plain_scalar(const YAML::Node& node) {
    return node.IsDefined() && node.IsScalar() && node.Tag() != "!";
}

struct SplitNumber {
    bool negative = false;
    int base = 10;
    std::string_view digits;
};

// The digits stay a view into `text`, so that string must outlive the result. "-0x1F" gives
// negative, base 16 and "1F"; a bare "0x" is too short for the prefix branch and later fails as
// decimal.
std::optional<SplitNumber> split_number(std::string_view text) {
    SplitNumber n;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        n.negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
        n.base = text[1] == 'x' ? 16 : 8;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    n.digits = text;
    return n;
}

template <typename T>
std::optional<T> parse_digits(std::string_view digits, int base) {
    T value{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // The digits must be used up: "12.5" stops at the dot and is refused, as is a second sign.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint64_t> yaml_unsigned(const YAML::Node& node) {
    if (!is_plain_scalar(node))
        return std::nullopt;
    auto number = split_number(node.Scalar());
    if (!number)
        return std::nullopt;
    auto magnitude = parse_digits<std::uint64_t>(number->digits, number->base);
    if (!magnitude)
        return std::nullopt;
    // "-0" passes as 0.
    if (number->negative && *magnitude != 0)
        return std::nullopt;
    return magnitude;
}

std::optional<std::int64_t> yaml_integer(const YAML::Node& node) {
    if (!is_plain_scalar(node))
        return std::nullopt;
    auto number = split_number(node.Scalar());
    if (!number)
        return std::nullopt;
    auto magnitude = parse_digits<std::uint64_t>(number->digits, number->base);
    if (!magnitude)
        return std::nullopt;
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of INT64_MIN
    if (number->negative) {
        if (*magnitude > kLimit)
            return std::nullopt;
        // Unsigned subtraction wraps, so a magnitude of 2^63 becomes INT64_MIN without signed
        // overflow.
        return static_cast<std::int64_t>(0 - *magnitude);
    }
    if (*magnitude >= kLimit)
        return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

}  // namespace acq
