#include "reader/export.hpp"

#include <nanobind/nanobind.h>

#include <optional>
#include <variant>

#include "acq/calibration/stored_pedestals.hpp"
#include "acq/export/csv_export.hpp"
#include "reader/errors.hpp"

namespace reader {
namespace {

using Failure = std::variant<std::monostate, acq::MetadataError, acq::ExportError>;

Failure run_export(const acq::Acquisition& acquisition, const std::vector<std::uint64_t>& numbers,
                   const std::filesystem::path& out_dir, bool pedestals_correction) {
    auto metadata = acquisition.metadata();
    if (!metadata)
        return metadata.error();
    acq::Corrections corrections(metadata->params);
    if (pedestals_correction)
        // Pedestals that are absent, unreadable, undecodable or None leave the values as they
        // are, silently: callers of export_csv rely on that.
        corrections =
            std::move(corrections)
                .with_pedestals(acq::stored_pedestals(acquisition).value_or(std::nullopt));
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
