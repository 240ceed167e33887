// Raw events of every board family, built word by word for tests, fuzz seeds and benchmarks.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "acq/storage/metadata.hpp"

namespace acq::testing {

using Words = std::vector<std::uint16_t>;
using Bytes = std::vector<std::uint8_t>;

// The big-endian bytes of `words`.
inline Bytes to_bytes(const Words& words) {
    Bytes bytes;
    bytes.reserve(words.size() * 2);
    for (std::uint16_t w : words) {
        bytes.push_back(static_cast<std::uint8_t>(w >> 8));
        bytes.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
    return bytes;
}

// `count` consecutive values from `from` on: window labels or time values as a parser gives them.
inline std::vector<std::uint16_t> consecutive(std::uint16_t from, std::uint16_t count) {
    std::vector<std::uint16_t> values;
    for (std::uint16_t k = 0; k < count; ++k)
        values.push_back(static_cast<std::uint16_t>(from + k));
    return values;
}

// Params with model-specific settings given as YAML scalars ("0xC00", "\"fa5a\"", "-1").
inline Params make_params(std::string model, std::uint64_t channels, std::uint64_t windows,
                          std::uint64_t samples,
                          std::vector<std::pair<std::string, std::string>> extra = {}) {
    Params p;
    p.model = std::move(model);
    p.channels = channels;
    p.windows = windows;
    p.samples = samples;
    for (auto& [key, yaml] : extra)
        p.extra.emplace_back(key, YAML::Load(yaml));
    return p;
}

// A sample value that differs per channel, window and position and stays below 0x800.
inline std::uint16_t sample_value(std::uint64_t ch, std::uint64_t win, std::uint64_t n) {
    return static_cast<std::uint16_t>((ch * 131 + win * 17 + n * 3 + 1) & 0x7FF);
}

// Kelvicv3 with default settings: `channels` channel blocks per window, `windows` windows
// numbered from `first_window` on a ring of `ring` windows.
inline Words kelvicv3_words(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
                            std::uint64_t first_window = 0, std::uint64_t ring = 512) {
    Words w = {0xE000, 0xE001, 0xE002};  // event headers
    for (std::uint64_t i = 0; i < windows; ++i) {
        const std::uint64_t win = (first_window + i) % ring;
        for (std::uint64_t ch = 0; ch < channels; ++ch) {
            w.push_back(static_cast<std::uint16_t>((ch << 10) | ((win << 1) & 0x3FE)));
            for (std::uint64_t n = 0; n < samples; ++n)
                w.push_back(static_cast<std::uint16_t>(sample_value(ch, win, n) << 1));
        }
        w.push_back(0xD000);  // window header
    }
    w.push_back(0xF000);  // footer
    return w;
}

// Tavikv3 / pelorv2 with default settings: windows of all channels interleaved, channel by
// channel within each window.
inline Words tavikv3_words(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
                           std::uint64_t first_window = 0) {
    Words w = {0xE000, 0xE001, 0xE002};  // event headers
    for (std::uint64_t i = 0; i < windows; ++i) {
        const std::uint64_t win = (first_window + i) % 256;
        for (std::uint64_t ch = 0; ch < channels; ++ch) {
            w.push_back(static_cast<std::uint16_t>((ch << 9) | (win << 1)));
            for (std::uint64_t n = 0; n < samples; ++n)
                w.push_back(static_cast<std::uint16_t>(sample_value(ch, win, n) << 1));
        }
    }
    w.push_back(0xF000);  // footer
    return w;
}

// Peloroc with default settings (2 chips, 4 channels per chip for 8 channels): every channel of
// every chip reads `windows` windows.
inline Words peloroc_words(std::uint64_t chips, std::uint64_t channels_per_chip,
                           std::uint64_t windows, std::uint64_t samples) {
    Words w;
    for (std::uint64_t chip = 0; chip < chips; ++chip) {
        w.push_back(static_cast<std::uint16_t>(chip << 12));  // chip headers
        w.push_back(0x0001);
        w.push_back(0x0002);
        for (std::uint64_t ch = 0; ch < channels_per_chip; ++ch)
            for (std::uint64_t win = 0; win < windows; ++win) {
                w.push_back(static_cast<std::uint16_t>((ch << 8) | win));
                for (std::uint64_t n = 0; n < samples; ++n)
                    w.push_back(sample_value(chip * channels_per_chip + ch, win, n));
            }
        w.push_back(0xFFFF);  // chip stop word
    }
    return w;
}

// Falunv1 with default settings (package_len 37 means 32 samples): one package per window.
inline Words falunv1_words(std::uint64_t channels, std::uint64_t windows,
                           std::uint64_t samples = 32) {
    Words w;
    for (std::uint64_t win = 0; win < windows; ++win)
        for (std::uint64_t ch = 0; ch < channels; ++ch) {
            w.push_back(static_cast<std::uint16_t>(ch));           // channel
            w.push_back(static_cast<std::uint16_t>(win >> 12));    // timing, high part
            w.push_back(static_cast<std::uint16_t>(win & 0xFFF));  // timing, low part
            w.push_back(static_cast<std::uint16_t>(win & 0x3F));   // window number
            for (std::uint64_t n = 0; n < samples; ++n)
                w.push_back(sample_value(ch, win, n));
            w.push_back(0xFA5A);  // stop word
        }
    return w;
}

// Gorvanv1 with default settings: `chips` chunks of 4 window blocks each (one per channel of
// the chip), then the two trailing words.
inline Words gorvanv1_words(std::uint64_t chips, std::uint64_t samples, std::uint16_t window = 0) {
    Words w;
    for (std::uint64_t chip = 0; chip < chips; ++chip) {
        w.push_back(static_cast<std::uint16_t>(chip));  // chip number
        for (int k = 1; k < 7; ++k)
            w.push_back(0xE000);  // event headers
        for (std::uint64_t ch = 0; ch < 4; ++ch) {
            w.push_back(window);                          // window number
            w.push_back(static_cast<std::uint16_t>(ch));  // channel within the chip
            for (std::uint64_t n = 0; n < samples; ++n)
                w.push_back(sample_value(chip * 4 + ch, window, n));
        }
        w.push_back(0xF000);  // footer
        w.push_back(0xF001);  // closing word of the chunk
    }
    w.push_back(0xAAAA);  // never read
    w.push_back(0xBBBB);
    return w;
}

}  // namespace acq::testing
