#include "acq/storage/misc_data.hpp"

namespace acq {

std::string_view to_string(MiscDataKind kind) {
    switch (kind) {
        case MiscDataKind::ReadoutMetadata:
            return "readout_metadata";
        case MiscDataKind::PedestalsCalibration:
            return "pedestals_calibration";
        case MiscDataKind::TimingCalibration:
            return "timing_calibration";
        case MiscDataKind::Adc2mvCalibration:
            return "adc2mv_calibration";
    }
    return "unknown";
}

std::expected<MiscDataKind, MetadataError> parse_misc_data_kind(std::string_view text) {
    for (MiscDataKind kind : kMiscDataKinds)
        if (to_string(kind) == text)
            return kind;
    return std::unexpected(MetadataError(MetadataError::Kind::InvalidFormat));
}

}  // namespace acq
