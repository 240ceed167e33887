#include "acq/calibration/stored_pedestals.hpp"

namespace acq {

std::expected<std::optional<Pedestals>, std::string> stored_pedestals(
    const Acquisition& acquisition) {
    auto file = acquisition.misc_data(MiscDataKind::PedestalsCalibration);
    if (!file && file.error() == AcquisitionError::Kind::NoSuchMiscData)
        return std::unexpected("the acquisition has no pedestals calibration");
    if (!file)
        return std::unexpected("cannot read the pedestals calibration: " +
                               std::string(file.error().display()));
    auto pedestals = Pedestals::from_bytes(file->data);
    if (!pedestals)
        return std::unexpected("cannot decode the pedestals calibration: " +
                               std::string(pedestals.error().display()));
    return std::move(*pedestals);
}

}  // namespace acq
