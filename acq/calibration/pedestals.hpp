// Per-cell offsets of the digitiser (pedestals), decoded from the acquisition's stored
// calibration and subtracted from parsed events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "acq/calibration/decoding_error.hpp"
#include "acq/parsing/event.hpp"
#include "acq/storage/metadata.hpp"

namespace acq {

// A correction that could not be applied; the event is discarded by the caller.
struct CorrectionFailed {};

class Pedestals {
  public:
    // [channel][window][sample position]; rows may have any lengths.
    using Table = std::vector<std::vector<std::vector<float>>>;

    // Largest decompressed calibration accepted, and most values a table may hold.
    static constexpr std::size_t kMaxDecompressedBytes = std::size_t{256} << 20;
    static constexpr std::size_t kMaxValues = std::size_t{1} << 26;

    Pedestals() = default;
    explicit Pedestals(Table table) : table_(std::move(table)) {}

    // Decodes the stored form: a gzip stream holding one pickle of None (no pedestals, nullopt)
    // or a nested list (tuples count as lists, bools as numbers) of numbers, nothing after it.
    static std::expected<std::optional<Pedestals>, DecodingError> from_bytes(
        std::span<const std::uint8_t> stored);

    // Subtracts the row of each window's label from its samples, for channels
    // 0 .. channels-1 that the record holds, `samples` values per window. On failure the samples
    // corrected so far stay corrected.
    std::expected<void, CorrectionFailed> correct(ChannelLists& event, const Params& params) const;

    const Table& table() const { return table_; }

  private:
    Table table_;
};

}  // namespace acq
