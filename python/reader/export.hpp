// CSV export of an acquisition's events, as the module function export_csv does it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "acq/storage/acquisition.hpp"

namespace reader {

// Files of this many events each.
inline constexpr std::size_t kEventsPerCsvFile = 1000;

// Exports `numbers` of `acquisition` into `out_dir`, subtracting the stored pedestals when
// `pedestals_correction` is set and the acquisition has usable ones. Otherwise the values stay
// uncorrected: silently when there is no pedestals file or it holds None, with a RuntimeWarning
// naming the cause when the file cannot be read or decoded. Raises acquisition.MetadataError or
// acquisition.ExportError. Releases the interpreter lock while it reads and writes.
void export_events(const acq::Acquisition& acquisition, const std::vector<std::uint64_t>& numbers,
                   const std::filesystem::path& out_dir, bool pedestals_correction);

}  // namespace reader
