// The common time axis: per channel, sample counts from the start of its first window.
#pragma once

#include <cstdint>
#include <expected>

#include "acq/parsing/event.hpp"
#include "acq/parsing/parsing_error.hpp"
#include "acq/storage/metadata.hpp"

namespace acq::util {

// Fills `time` for channels 0 .. channels-1 from their window labels: each label w gives the
// values n + g * samples (n < samples, modulo 65536), where g is w's distance from the channel's
// first label on a ring of `windows` (taken as 16 bits) windows. Fails with MissingData when the
// record holds fewer than `channels` lists.
std::expected<void, ParsingError> set_time_axis(ChannelLists& event, std::uint64_t channels,
                                                std::uint16_t windows, std::uint64_t samples);

// The same with channels, windows and samples taken from `params`.
std::expected<void, ParsingError> set_time_axis(ChannelLists& event, const Params& params);

// Appends `count` values start, start + 1, ... (modulo 65536) to `out`.
void append_time_run(std::vector<std::uint16_t>& out, std::uint64_t start, std::uint64_t count);

}  // namespace acq::util
