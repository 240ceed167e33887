// Which stop words a simulated event stream can use without one of them occurring too early.
//
// Every word the simulator puts in an event before the stop word is below 0x2000, so every
// high byte (even offset) of an event's body is below 0x20. A stop word with a byte of at least
// 0x20 at an even and at an odd offset therefore cannot lie inside a body, whatever its
// alignment. A stop word that does not overlap itself or the other stop word cannot straddle
// the border between a body and the stop word before or after it either. So the packager cuts
// every event exactly at its own stop word, and never cuts an answer inside an event.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sim {

// Words of an event body stay below this value.
inline constexpr std::uint16_t kBodyWordLimit = 0x2000;

// Why these stop words are unsafe for simulated events, or nullopt when they are safe.
std::optional<std::string> stop_word_problem(std::span<const std::uint8_t> event_stop_word,
                                             std::span<const std::uint8_t> answer_stop_word);

}  // namespace sim
