#include "reader/export.hpp"

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <variant>

#include "acq/calibration/stored_pedestals.hpp"
#include "acq/export/csv_export.hpp"
#include "reader/errors.hpp"

namespace reader {
namespace {

using Failure = std::variant<std::monostate, acq::MetadataError, acq::ExportError>;

// What the export needs before it starts, read without the interpreter lock.
struct Prepared {
    std::optional<acq::Corrections> corrections;  // empty when the metadata failed
    acq::MetadataError metadata_error{acq::MetadataError::Kind::InvalidFormat};
    std::optional<std::string> pedestals_warning;
};

Prepared prepare(const acq::Acquisition& acquisition, bool pedestals_correction) {
    Prepared prepared;
    auto metadata = acquisition.metadata();
    if (!metadata) {
        prepared.metadata_error = metadata.error();
        return prepared;
    }
    acq::Corrections corrections(metadata->params);
    if (pedestals_correction) {
        // Pedestals that are absent, unreadable, undecodable or None leave the values as they
        // are: callers of export_csv rely on that. A file that is there but unusable is not
        // passed over silently, though.
        auto pedestals = acq::stored_pedestals(acquisition);
        if (!pedestals && pedestals.error().why != acq::PedestalsUnavailable::Why::Absent)
            prepared.pedestals_warning =
                "export_csv exports without pedestal correction: " + pedestals.error().reason;
        corrections = std::move(corrections).with_pedestals(pedestals.value_or(std::nullopt));
    }
    prepared.corrections = std::move(corrections);
    return prepared;
}

Failure run_export(const acq::Acquisition& acquisition, const std::vector<std::uint64_t>& numbers,
                   const std::filesystem::path& out_dir, const acq::Corrections& corrections) {
    auto exported =
        acq::export_csv_from_acq(acquisition, numbers, out_dir, corrections, kEventsPerCsvFile);
    if (!exported)
        return exported.error();
    return {};
}

}  // namespace

void export_events(const acq::Acquisition& acquisition, const std::vector<std::uint64_t>& numbers,
                   const std::filesystem::path& out_dir, bool pedestals_correction) {
    Prepared prepared;
    {
        nb::gil_scoped_release unlocked;
        prepared = prepare(acquisition, pedestals_correction);
    }
    if (!prepared.corrections)
        raise_metadata_error(prepared.metadata_error);
    // Before any file is written, so that a warning filter set to "error" stops the export.
    if (prepared.pedestals_warning)
        warn(PyExc_RuntimeWarning, *prepared.pedestals_warning);
    Failure failure;
    {
        nb::gil_scoped_release unlocked;
        failure = run_export(acquisition, numbers, out_dir, *prepared.corrections);
    }
    if (const auto* error = std::get_if<acq::MetadataError>(&failure))
        raise_metadata_error(*error);
    if (const auto* error = std::get_if<acq::ExportError>(&failure))
        raise_export_error(*error);
}

}  // namespace reader
