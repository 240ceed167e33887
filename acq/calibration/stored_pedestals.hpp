// The pedestals an acquisition carries in its auxiliary file `pedestals_calibration`.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "acq/calibration/pedestals.hpp"
#include "acq/storage/acquisition.hpp"

namespace acq {

// The decoded table; nullopt when the file holds None. Fails with a readable reason when the
// file is absent, cannot be read or cannot be decoded.
std::expected<std::optional<Pedestals>, std::string> stored_pedestals(
    const Acquisition& acquisition);

}  // namespace acq
