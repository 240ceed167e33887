// The events the recording benchmark streams: each one is derived from its sequence number, so
// every stored event can be checked byte for byte without keeping what was sent.
//
// Event n of `size` bytes:
//   bytes [0, 8)          the sequence number n, 7 bits per byte, most significant first
//   bytes [8, size - 4)   body n % kPoolEvents of a pool made from a fixed seed
//   bytes [size - 4, size) the event stop word FA CE FE ED
// Every byte before the stop word is below 0x80, so neither stop word (FA.., CA..) can occur
// inside an event. bench/recording/event_pattern.py builds the same bytes in Python.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace recording {

inline constexpr std::array<std::uint8_t, 4> kEventStopWord{0xFA, 0xCE, 0xFE, 0xED};
inline constexpr std::array<std::uint8_t, 2> kAnswerStopWord{0xCA, 0xFE};
inline constexpr std::size_t kSequenceBytes = 8;  // 56-bit sequence numbers
inline constexpr std::size_t kMinEventBytes = kSequenceBytes + 8 /*body*/ + kEventStopWord.size();
// A prime, so that neighbouring events never share a body.
inline constexpr std::uint64_t kPoolEvents = 1021;
inline constexpr std::uint64_t kSeed = 0x5EED'0F'BE'AC'E5ULL;

// One word of the pool's pseudo-random stream, with the top bit of every byte cleared.
inline std::uint64_t pattern_word(std::uint64_t key) {
    std::uint64_t z = kSeed + 0x9E3779B97F4A7C15ULL * (key + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return (z ^ (z >> 31)) & 0x7F7F7F7F7F7F7F7FULL;
}

class EventPattern {
  public:
    // `size` at least kMinEventBytes.
    explicit EventPattern(std::size_t size)
        : size_(size), body_(size - kSequenceBytes - kEventStopWord.size()) {
        pool_.resize(kPoolEvents * body_);
        for (std::uint64_t body = 0; body < kPoolEvents; ++body)
            for (std::size_t i = 0; i < body_; i += 8) {
                const std::uint64_t word = pattern_word(body << 32 | i / 8);
                std::uint8_t bytes[8];
                for (int k = 0; k < 8; ++k)
                    bytes[k] = static_cast<std::uint8_t>(word >> (8 * k));  // little-endian
                std::memcpy(&pool_[body * body_ + i], bytes, std::min<std::size_t>(8, body_ - i));
            }
    }

    std::size_t size() const { return size_; }

    // Writes event n (size() bytes) to `out`.
    void write(std::uint64_t n, std::uint8_t* out) const {
        for (std::size_t k = 0; k < kSequenceBytes; ++k)
            out[k] = static_cast<std::uint8_t>(n >> (7 * (kSequenceBytes - 1 - k)) & 0x7F);
        std::memcpy(out + kSequenceBytes, body(n), body_);
        std::memcpy(out + kSequenceBytes + body_, kEventStopWord.data(), kEventStopWord.size());
    }

    // The sequence number an event claims, or nothing when its first bytes cannot be one.
    std::optional<std::uint64_t> sequence_of(std::span<const std::uint8_t> event) const {
        if (event.size() < kSequenceBytes)
            return std::nullopt;
        std::uint64_t n = 0;
        for (std::size_t k = 0; k < kSequenceBytes; ++k) {
            if (event[k] >= 0x80)
                return std::nullopt;
            n = n << 7 | event[k];
        }
        return n;
    }

    // Whether `event` is exactly event n.
    bool matches(std::uint64_t n, std::span<const std::uint8_t> event) const {
        if (event.size() != size_ || sequence_of(event) != n)
            return false;
        const std::uint8_t* rest = event.data() + kSequenceBytes;
        return std::memcmp(rest, body(n), body_) == 0 &&
               std::memcmp(rest + body_, kEventStopWord.data(), kEventStopWord.size()) == 0;
    }

  private:
    const std::uint8_t* body(std::uint64_t n) const {
        return pool_.data() + (n % kPoolEvents) * body_;
    }

    std::size_t size_;
    std::size_t body_;  // bytes between the sequence number and the stop word
    std::vector<std::uint8_t> pool_;
};

}  // namespace recording
