// Auxiliary files of an acquisition: calibration and readout data stored beside the chunks.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "acq/storage/errors.hpp"

namespace acq {

enum class MiscDataKind {
    ReadoutMetadata,
    PedestalsCalibration,
    TimingCalibration,
    Adc2mvCalibration,
};

inline constexpr std::array<MiscDataKind, 4> kMiscDataKinds = {
    MiscDataKind::ReadoutMetadata, MiscDataKind::PedestalsCalibration,
    MiscDataKind::TimingCalibration, MiscDataKind::Adc2mvCalibration};

// The text form, which is also the file name in the acquisition directory
// ("readout_metadata", "pedestals_calibration", "timing_calibration", "adc2mv_calibration").
std::string_view to_string(MiscDataKind kind);

// Accepts exactly the four text forms (case-sensitive); anything else is InvalidFormat.
std::expected<MiscDataKind, MetadataError> parse_misc_data_kind(std::string_view text);

// The bytes of one auxiliary file together with its kind.
struct MiscData {
    MiscDataKind kind;
    std::vector<std::uint8_t> data;
};

}  // namespace acq
