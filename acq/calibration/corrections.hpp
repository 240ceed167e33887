// What to apply to events on their way out of an acquisition, and the iterator that reads,
// parses and corrects them one by one.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "acq/calibration/pedestals.hpp"
#include "acq/parsing/dispatch.hpp"
#include "acq/storage/acquisition.hpp"
#include "acq/storage/metadata.hpp"

namespace acq {

// Cheap to copy: copies share one pedestals table.
struct Corrections {
    Params params;
    std::shared_ptr<const Pedestals> pedestals;  // none: events stay uncorrected

    explicit Corrections(Params p) : params(std::move(p)) {}

    // Replaces the pedestals (a builder step).
    Corrections with_pedestals(std::optional<Pedestals> table) && {
        pedestals = table ? std::make_shared<const Pedestals>(std::move(*table)) : nullptr;
        return std::move(*this);
    }
};

// Reads, parses and corrects the events of `numbers` in order. Events that cannot be read or
// parsed are skipped without a report; an event whose correction fails is yielded as
// CorrectionFailed. Holds one raw event and one record at a time.
class Corrected {
  public:
    Corrected(const Acquisition& acquisition, const EventParser& parser, Corrections corrections,
              std::span<const std::uint64_t> numbers)
        : acquisition_(acquisition),
          parser_(parser),
          corrections_(std::move(corrections)),
          numbers_(numbers) {}

    // The next result, or nullopt when the numbers are exhausted.
    std::optional<std::expected<ParsedEvent, CorrectionFailed>> next();

  private:
    const Acquisition& acquisition_;
    const EventParser& parser_;
    Corrections corrections_;
    std::span<const std::uint64_t> numbers_;
};

}  // namespace acq
