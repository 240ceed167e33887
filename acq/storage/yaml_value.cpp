/*
 * Turns a plain YAML scalar into a 64-bit integer in stages: the sign and base prefix are split
 * off, the remaining digits are parsed as an unsigned magnitude, and each public function then
 * applies its own range to the pair. A refusal at one stage is passed on as nullopt.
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

// Splits "-0x1F" into negative, base 16 and digits "1F". A prefix needs something after it: a bare
// "0x" stays decimal and is refused later, at the 'x'.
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
    // Overflow shows in ec; the end check refuses trailing characters, as in "12ab" or "1.5".
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

struct SignedMagnitude {
    bool negative;
    std::uint64_t magnitude;
};

// A plain scalar's integer as its sign and its magnitude, if the magnitude fits 64 bits.
std::optional<SignedMagnitude> plain_integer(const YAML::Node& node) {
    if (!is_plain_scalar(node))
        return std::nullopt;
    auto number = split_number(node.Scalar());
    if (!number)
        return std::nullopt;
    auto magnitude = parse_digits<std::uint64_t>(number->digits, number->base);
    if (!magnitude)
        return std::nullopt;
    return SignedMagnitude{number->negative, *magnitude};
}

}  // namespace

std::optional<std::uint64_t> yaml_unsigned(const YAML::Node& node) {
    auto number = plain_integer(node);
    // "-0" passes as 0; other negative values are refused.
    if (!number || (number->negative && number->magnitude != 0))
        return std::nullopt;
    return number->magnitude;
}

std::optional<std::int64_t> yaml_integer(const YAML::Node& node) {
    auto number = plain_integer(node);
    if (!number)
        return std::nullopt;
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of INT64_MIN
    if (number->negative) {
        if (number->magnitude > kLimit)
            return std::nullopt;
        // Unsigned subtraction wraps, so the magnitude 2^63 becomes INT64_MIN without a signed
        // overflow.
        return static_cast<std::int64_t>(0 - number->magnitude);
    }
    // The positive side ends one lower, at 2^63 - 1.
    if (number->magnitude >= kLimit)
        return std::nullopt;
    return static_cast<std::int64_t>(number->magnitude);
}

}  // namespace acq
