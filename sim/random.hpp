// A small deterministic generator, so that a seed regenerates the same events on any machine.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

namespace sim {

// splitmix64: fast, well mixed and fully specified (std:: distributions are not portable).
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    // A generator for item `index` of the stream `seed`, independent of every other item.
    static Random for_item(std::uint64_t seed, std::uint64_t index) {
        Random mixer(seed ^ (index * 0x9E3779B97F4A7C15ULL));
        return Random(mixer.next() ^ index);
    }

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    // Uniform integer in [0, bound); bound must be positive.
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }

    // Standard normal (Box-Muller).
    double normal() {
        const double u = 1.0 - uniform();  // (0, 1]
        const double v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
    }

  private:
    std::uint64_t state_;
};

}  // namespace sim
