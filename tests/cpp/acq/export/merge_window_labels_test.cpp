/*
 * Checks how the window label lists of several channels are merged into one list that holds shared
 * labels once. A table fixes exact results, including labels that wrap from 511 to 0, and a second
 * test checks only the order.
 */
#include "acq/export/merge_window_labels.hpp"

#include <gtest/gtest.h>

namespace {

using Lists = std::vector<std::vector<std::uint16_t>>;
using Labels = std::vector<std::uint16_t>;

TEST(MergeWindowLabels, Examples) {
    struct Case {
        Lists lists;
        Labels merged;
    };
    const Case cases[] = {
        {{{510, 511, 0, 1}, {511, 0, 1, 2}}, {510, 511, 0, 1, 2}},
        {{{510, 511, 0, 1}, {0, 1, 2, 3}}, {510, 511, 0, 1, 2, 3}},
        {{{5, 6}, {6, 7}}, {5, 6, 7}},
        {{{}, {3, 4}, {}}, {3, 4}},
        {{}, {}},
        {{{7}, {7}, {7}}, {7}},
        {{{1, 2}, {3, 4}}, {1, 2, 3, 4}},
        // No rising list: the smallest first label goes first.
        {{{9, 1}, {5}}, {5, 9, 1}},
        // A wrapped list's first label goes first unless the first rising list holds it.
        {{{0, 1, 2}, {511, 0}}, {511, 0, 1, 2}},
        {{{2, 3, 4}, {3, 0}}, {2, 3, 0, 4}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(acq::csv::merge_window_labels(c.lists), c.merged);
}

// Each list must appear in the merged one in its own order, though other labels may stand between.
TEST(MergeWindowLabels, KeepsEveryChannelsOrder) {
    const Lists lists = {{510, 511, 0, 1}, {511, 0}, {0, 1, 2, 3}, {1, 2}};
    const Labels merged = acq::csv::merge_window_labels(lists);
    for (const auto& l : lists) {
        auto at = merged.begin();
        for (std::uint16_t label : l) {
            // Searching on from the last match, not from the start, is what makes this a check of
            // order.
            at = std::find(at, merged.end(), label);
            ASSERT_NE(at, merged.end());
        }
    }
}

}  // namespace
