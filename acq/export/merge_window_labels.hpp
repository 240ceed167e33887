// One window order for a whole event, merged from the channels' window label lists.
#pragma once

#include <cstdint>
#include <vector>

namespace acq::csv {

// Merges the label lists so that every channel's labels keep their order. Each step takes, among
// the lists that wrapped past the end of the window ring (last label below the first), the
// smallest first label that the first rising list does not hold; without such a label, the
// smallest first label of all lists. The label is appended (once when repeated) and removed
// from the front of every list that starts with it. [510, 511, 0, 1] and [511, 0, 1, 2] merge
// into [510, 511, 0, 1, 2].
std::vector<std::uint16_t> merge_window_labels(
    const std::vector<std::vector<std::uint16_t>>& window_labels);

}  // namespace acq::csv
