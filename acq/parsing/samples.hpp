// Hot-loop helpers shared by the family parsers: append masked words as samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "acq/parsing/words.hpp"

namespace acq::util {

// Appends words [first, first + count) of `words`, each as (word AND mask) >> shift, to `out`.
inline void append_samples(std::vector<float>& out, const BigEndianWords& words, std::size_t first,
                           std::size_t count, std::uint16_t mask, unsigned shift) {
    std::size_t old_size = out.size();
    out.resize(old_size + count);
    float* dst = out.data() + old_size;
    for (std::size_t k = 0; k < count; ++k)
        dst[k] = static_cast<float>(static_cast<std::uint16_t>(words[first + k] & mask) >> shift);
}

// Field of a header word: (word AND mask) >> shift, the shift counting modulo 16.
inline std::uint16_t field(std::uint16_t word, std::uint16_t mask, std::uint64_t shift) {
    return static_cast<std::uint16_t>((word & mask) >> (shift & 15));
}

}  // namespace acq::util
