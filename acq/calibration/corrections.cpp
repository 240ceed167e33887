/*
 * Hands out events one at a time: next() works through the remaining numbers until one can be read
 * and parsed, then corrects and returns it.
 */
#include "acq/calibration/corrections.hpp"

namespace acq {

std::optional<std::expected<ParsedEvent, CorrectionFailed>> Corrected::next() {
    while (!numbers_.empty()) {
        const std::uint64_t number = numbers_.front();
        // Dropped before any work, so a failing event is not tried again.
        numbers_ = numbers_.subspan(1);
        auto raw = acquisition_.get(number);
        if (!raw)
            continue;
        auto event = parser_.parse(*raw);
        if (!event)
            continue;
        if (corrections_.pedestals) {
            auto corrected =
                corrections_.pedestals->correct(channel_lists(*event), corrections_.params);
            if (!corrected)
                return std::unexpected(CorrectionFailed{});
        }
        return std::move(*event);
    }
    return std::nullopt;
}

}  // namespace acq
