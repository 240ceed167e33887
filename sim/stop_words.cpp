#include "sim/stop_words.hpp"

#include <algorithm>

namespace sim {
namespace {

// A byte of at least 0x20 at an even offset and one at an odd offset.
bool cannot_lie_in_body(std::span<const std::uint8_t> word) {
    bool even = false, odd = false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (word[k] >= 0x20)
            (k % 2 == 0 ? even : odd) = true;
    return word.size() >= 2 && even && odd;
}

// Some non-empty proper suffix of `a` is a prefix of `b` (for a == b: `a` overlaps itself).
bool overlaps(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    for (std::size_t k = 1; k < a.size() && k <= b.size(); ++k)
        if (std::equal(a.end() - k, a.end(), b.begin()))
            return true;
    return false;
}

bool contains(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

}  // namespace

std::optional<std::string> stop_word_problem(std::span<const std::uint8_t> event_stop_word,
                                             std::span<const std::uint8_t> answer_stop_word) {
    const auto E = event_stop_word;
    const auto A = answer_stop_word;
    if (!cannot_lie_in_body(E) || !cannot_lie_in_body(A))
        return "each stop word needs at least 2 bytes and a byte of 0x20 or more at an even and "
               "at an odd position";
    if (overlaps(E, E) || overlaps(A, A))
        return "a stop word must not overlap itself (a prefix that is also a suffix)";
    if (overlaps(E, A) || overlaps(A, E) || contains(E, A) || contains(A, E))
        return "the event and answer stop words must not overlap or contain each other";
    return std::nullopt;
}

}  // namespace sim
