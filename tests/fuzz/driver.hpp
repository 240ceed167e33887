// The deterministic fuzz driver of the test runs (libFuzzer is not usable with every compiler
// here): a fixed-seed mutator over a pool of seeds, for a bounded time per target.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace vesk_fuzz {

using Bytes = std::vector<std::uint8_t>;

// Seconds each target runs; VESK_FUZZ_SECONDS overrides the default.
inline double budget_seconds() {
    const char* text = std::getenv("VESK_FUZZ_SECONDS");
    return text ? std::atof(text) : 2.0;
}

// One random edit of `input`.
inline void mutate(Bytes& input, std::mt19937_64& rng, const std::vector<Bytes>& pool) {
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    switch (rng() % 7) {
        case 0:
            if (!input.empty())
                input[pick(input.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
        case 1:
            if (!input.empty())
                input[pick(input.size())] = static_cast<std::uint8_t>(rng());
            break;
        case 2:
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)),
                         static_cast<std::uint8_t>(rng()));
            break;
        case 3:
            if (!input.empty())
                input.erase(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size())));
            break;
        case 4:
            input.resize(pick(input.size() + 1));
            break;
        case 5: {  // splice the tail of another input
            const Bytes& other = pool[pick(pool.size())];
            std::size_t from = pick(other.size() + 1);
            input.resize(pick(input.size() + 1));
            input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from),
                         other.end());
            break;
        }
        default: {  // small numbers that hit edge cases in settings and lengths
            static constexpr std::uint8_t kInteresting[] = {0, 1, 2, 0x7F, 0x80, 0xFE, 0xFF};
            if (!input.empty())
                input[pick(input.size())] = kInteresting[pick(std::size(kInteresting))];
        }
    }
}

// Runs `target` on every seed, then on random and mutated inputs until the budget is spent;
// the number of runs.
template <typename Target>
std::size_t run_for_budget(Target&& target, std::vector<Bytes> pool) {
    std::mt19937_64 rng(0x5eed);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(budget_seconds());
    std::size_t runs = 0;
    for (const Bytes& seed : pool)
        target(seed.data(), seed.size());
    while (std::chrono::steady_clock::now() < deadline) {
        Bytes input;
        if (rng() % 8 == 0) {  // plain random bytes
            input.resize(rng() % 256);
            for (auto& b : input)
                b = static_cast<std::uint8_t>(rng());
        } else {
            input = pool[rng() % pool.size()];
            for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits)
                mutate(input, rng, pool);
        }
        target(input.data(), input.size());
        // Keep some mutants so edits accumulate, as a fuzzer's corpus does.
        if (rng() % 16 == 0 && pool.size() < 256)
            pool.push_back(std::move(input));
        ++runs;
    }
    return runs;
}

}  // namespace vesk_fuzz
