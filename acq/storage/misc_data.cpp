/*
 * Converts between kinds of auxiliary data and their names through one table, so both directions
 * agree: to_string picks the row of a kind, and parse_misc_data_kind scans the rows for a text.
 */
#include "acq/storage/misc_data.hpp"

#include "common/error_table.hpp"

namespace acq {
namespace {

struct FileName {
    MiscDataKind kind;
    std::string_view name;
};

// A kind without a row here could not be parsed from its name.
constexpr auto kFileNames = common::error_table<MiscDataKind::Adc2mvCalibration, FileName>({
    {MiscDataKind::ReadoutMetadata, "readout_metadata"},
    {MiscDataKind::PedestalsCalibration, "pedestals_calibration"},
    {MiscDataKind::TimingCalibration, "timing_calibration"},
    {MiscDataKind::Adc2mvCalibration, "adc2mv_calibration"},
});

}  // namespace

std::string_view to_string(MiscDataKind kind) {
    return common::row_of(kFileNames, kind).name;
}

std::expected<MiscDataKind, MetadataError> parse_misc_data_kind(std::string_view text) {
    for (const FileName& row : kFileNames)
        if (row.name == text)
            return row.kind;
    return std::unexpected(MetadataError(MetadataError::Kind::InvalidFormat));
}

}  // namespace acq
