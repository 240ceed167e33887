// Exporting events of an acquisition to CSV files, one file per group of events, one row per
// sample slot with each channel's window number, sample value and sample time side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "acq/calibration/corrections.hpp"
#include "acq/export/csv_file.hpp"
#include "acq/export/export_error.hpp"
#include "acq/parsing/event.hpp"
#include "acq/storage/acquisition.hpp"

namespace acq {

// Writes the events `numbers` (in that order) of `acquisition` into `output_dir`, `group_size`
// events per file: "<name> (chunk <k>).csv" for group k. Events that cannot be read, parsed,
// corrected or laid out as rows are left out silently. The output directory is not created;
// existing files of the same name are replaced. `group_size` must not be 0.
std::expected<void, ExportError> export_csv_from_acq(const Acquisition& acquisition,
                                                     std::span<const std::uint64_t> numbers,
                                                     const std::filesystem::path& output_dir,
                                                     const Corrections& corrections,
                                                     std::size_t group_size);

namespace csv {

// "<name> (chunk <k>).csv" in `output_dir`.
std::filesystem::path group_file_path(const std::filesystem::path& output_dir,
                                      std::string_view name, std::size_t group);

// A record with the row where each channel's values start. A channel's values fill one run of
// rows from its first window's slot in the merged window list.
struct PlacedEvent {
    static constexpr std::size_t kNoRows = static_cast<std::size_t>(-1);

    ParsedEvent event;
    std::size_t rows = 0;                // samples x merged windows
    std::vector<std::size_t> first_row;  // per channel; kNoRows for channels without data
};

// Lays the event out, or nullopt when its rows cannot be placed: a channel whose data is not
// `samples` values per window label (or whose time or timing lists do not match), whose windows
// are not consecutive in the merged list, or `samples` 0 with data present.
std::optional<PlacedEvent> place(ParsedEvent event, std::uint64_t samples);

// The channels with data in at least one of the events, ascending.
std::vector<std::size_t> channels_with_data(std::span<const PlacedEvent> events);

std::expected<void, ExportError> write_header(CsvFile& file, std::span<const std::size_t> channels,
                                              bool timing_columns);

// Writes the event's rows; `position` is its number within the file.
std::expected<void, ExportError> write_event(CsvFile& file, Record& record,
                                             const PlacedEvent& event,
                                             std::span<const std::size_t> channels,
                                             std::uint64_t samples, std::size_t position);

}  // namespace csv
}  // namespace acq
