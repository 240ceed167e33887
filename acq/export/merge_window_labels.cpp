/*
 * Merges the label lists by repeatedly choosing one label from the fronts of the remaining lists.
 * The lists are views that shrink from the front, so the caller's vectors are neither copied nor
 * changed. Choosing a label reads both ends of each view, so emptied views are dropped before the
 * next step.
 */
#include "acq/export/merge_window_labels.hpp"

#include <algorithm>
#include <optional>
#include <span>

namespace acq::csv {
namespace {

using Labels = std::span<const std::uint16_t>;

// Only the two ends are compared, so a list with one label is neither wrapped nor rising.
bool wrapped(Labels l) {
    return l.back() < l.front();
}
bool rising(Labels l) {
    return l.front() < l.back();
}

// The label to take next from the remaining (non-empty) lists.
std::uint16_t next_label(const std::vector<Labels>& lists) {
    auto first_rising = std::find_if(lists.begin(), lists.end(), rising);
    std::optional<std::uint16_t> best;
    if (first_rising != lists.end()) {
        for (Labels l : lists) {
            // For [510, 511, 0] and [0, 1] this picks 510, then 511, so the labels before the wrap
            // precede 0; the plain minimum would start with 0.
            if (!wrapped(l) || std::ranges::find(*first_rising, l.front()) != first_rising->end())
                continue;
            best = std::min(best.value_or(l.front()), l.front());
        }
    }
    if (best)
        return *best;
    std::uint16_t smallest = lists.front().front();
    for (Labels l : lists)
        smallest = std::min(smallest, l.front());
    return smallest;
}

}  // namespace

std::vector<std::uint16_t> merge_window_labels(
    const std::vector<std::vector<std::uint16_t>>& window_labels) {
    std::vector<Labels> lists;
    std::size_t total = 0;
    for (const auto& labels : window_labels)
        if (!labels.empty()) {
            lists.emplace_back(labels);
            total += labels.size();
        }
    std::vector<std::uint16_t> merged;
    merged.reserve(total);
    while (!lists.empty()) {
        const std::uint16_t label = next_label(lists);
        // Only adjacent repeats collapse: [5, 3] and [3] merge into [3, 5, 3].
        if (merged.empty() || merged.back() != label)
            merged.push_back(label);
        // Every step removes at least the chosen list's first label, so the loop ends.
        for (Labels& l : lists)
            if (l.front() == label)
                l = l.subspan(1);
        std::erase_if(lists, [](Labels l) { return l.empty(); });
    }
    return merged;
}

}  // namespace acq::csv
