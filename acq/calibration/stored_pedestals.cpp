/*
 * Fetches the pedestals file from an acquisition and decodes it, turning a failure of either step
 * into a reason a user can read. The decoder's own result, including a table that is None, is
 * passed on unchanged.
 */
#include "acq/calibration/stored_pedestals.hpp"

namespace acq {
namespace {

std::unexpected<PedestalsUnavailable> unavailable(PedestalsUnavailable::Why why,
                                                  std::string reason) {
    return std::unexpected(PedestalsUnavailable{why, std::move(reason)});
}

// "invalid gzip data (incorrect header check)": the fixed text and what exactly failed.
std::string with_detail(std::string_view display, const std::string& detail) {
    // An empty detail adds no brackets, so the text never ends in "()".
    std::string text(display);
    return detail.empty() ? text : text + " (" + detail + ")";
}

}  // namespace

std::expected<std::optional<Pedestals>, PedestalsUnavailable> stored_pedestals(
    const Acquisition& acquisition) {
    using Why = PedestalsUnavailable::Why;
    auto file = acquisition.misc_data(MiscDataKind::PedestalsCalibration);
    // Tested before the general failure below, so that a file that does not exist is reported as
    // Absent and not as Unreadable.
    if (!file && file.error() == AcquisitionError::Kind::NoSuchMiscData)
        return unavailable(Why::Absent, "the acquisition has no pedestals calibration");
    if (!file)
        return unavailable(Why::Unreadable,
                           "cannot read the pedestals calibration: " +
                               with_detail(file.error().display(), file.error().detail));
    auto pedestals = Pedestals::from_bytes(file->data);
    if (!pedestals)
        return unavailable(Why::Undecodable,
                           "cannot decode the pedestals calibration: " +
                               with_detail(pedestals.error().display(), pedestals.error().detail));
    return std::move(*pedestals);
}

}  // namespace acq
