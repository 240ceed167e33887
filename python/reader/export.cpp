#include "reader/export.hpp"

#include <nanobind/nanobind.h>

#include <optional>
#include <variant>

#include "acq/calibration/pedestals.hpp"
#include "acq/export/csv_export.hpp"
#include "reader/errors.hpp"

namespace reader {
namespace {

// The acquisition's pedestals, or none when they are absent, unreadable, undecodable or None.
std::optional<acq::Pedestals> stored_pedestals(const acq::Acquisition& acquisition) {
    auto file = acquisition.misc_data(acq::MiscDataKind::PedestalsCalibration);
    if (!file)
        return std::nullopt;
    auto pedestals = acq::Pedestals::from_bytes(file->data);
    if (!pedestals)
        return std::nullopt;
    return std::move(*pedestals);
}

using Failure = std::variant<std::monostate, acq::MetadataError, acq::ExportError>;

Failure run_export(const acq::Acquisition& acquisition, const std::vector<std::uint64_t>& numbers,
                   const std::filesystem::path& out_dir, bool pedestals_correction) {
    auto metadata = acquisition.metadata();
    if (!metadata)
        return metadata.error();
    acq::Corrections corrections(metadata->params);
    if (pedestals_correction)
        corrections = std::move(corrections).with_pedestals(stored_pedestals(acquisition));
    auto exported =
        acq::export_csv_from_acq(acquisition, numbers, out_dir, corrections, kEventsPerCsvFile);
    if (!exported)
        return exported.error();
    return {};
}

}  // namespace

void export_events(const acq::Acquisition& acquisition, const std::vector<std::uint64_t>& numbers,
                   const std::filesystem::path& out_dir, bool pedestals_correction) {
    Failure failure;
    {
        nb::gil_scoped_release unlocked;
        failure = run_export(acquisition, numbers, out_dir, pedestals_correction);
    }
    if (const auto* error = std::get_if<acq::MetadataError>(&failure))
        raise_metadata_error(*error);
    if (const auto* error = std::get_if<acq::ExportError>(&failure))
        raise_export_error(*error);
}

}  // namespace reader
