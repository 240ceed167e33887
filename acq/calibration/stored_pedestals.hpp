// The pedestals an acquisition carries in its auxiliary file `pedestals_calibration`.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "acq/calibration/pedestals.hpp"
#include "acq/storage/acquisition.hpp"

namespace acq {

// Why no pedestals table came out of the acquisition.
struct PedestalsUnavailable {
    enum class Why { Absent, Unreadable, Undecodable };

    Why why;
    std::string reason;  // readable, with the cause: "cannot decode ...: invalid gzip data (...)"
};

// The decoded table; nullopt when the file holds None. Fails when the file is absent, cannot be
// read or cannot be decoded.
std::expected<std::optional<Pedestals>, PedestalsUnavailable> stored_pedestals(
    const Acquisition& acquisition);

}  // namespace acq
