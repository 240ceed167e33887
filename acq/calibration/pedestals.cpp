/*
 * Decodes the stored pedestals and subtracts them from events. from_bytes() runs the stages
 * gunzip, unpickle and table building, and the first one to fail supplies the error. to_table()
 * checks the nesting and the number of values but not that rows are equally long, so correct() has
 * to test every index against the table as it goes.
 */
#include "acq/calibration/pedestals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "acq/calibration/gzip.hpp"
#include "acq/calibration/pickle_reader.hpp"

namespace acq {
namespace {

using Kind = DecodingError::Kind;

// Nearest 32-bit float; magnitudes that round past the largest float become infinite, as the
// IEEE conversion does (a plain cast would be undefined for them).
float to_float32(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (std::fabs(v) > kMax) {
        // Above the largest float, values closer to it than half a step still round down to it:
        // 3.4028235e38 gives the maximum, 1e39 infinity. The exact midpoint goes to infinity,
        // hence the strict comparison.
        const double overflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);  // max + half a step
        const float limit = std::fabs(v) < overflow ? std::numeric_limits<float>::max()
                                                    : std::numeric_limits<float>::infinity();
        return v > 0 ? limit : -limit;
    }
    return static_cast<float>(v);
}

std::expected<Pedestals::Table, DecodingError> to_table(const pickle::Document& doc) {
    auto shape_error = [](const char* what) {
        return std::unexpected(DecodingError(Kind::Shape, what));
    };
    Pedestals::Table table;
    std::size_t values = 0;
    const auto& channels = doc.items(doc.root);
    table.reserve(channels.size());
    for (const pickle::Value& channel : channels) {
        if (!channel.is_sequence())
            return shape_error("a channel is not a list");
        auto& windows_out = table.emplace_back();
        windows_out.reserve(doc.items(channel).size());
        for (const pickle::Value& window : doc.items(channel)) {
            if (!window.is_sequence())
                return shape_error("a window is not a list");
            const auto& cells = doc.items(window);
            // Counted across the whole table and tested before the row is reserved, so an
            // oversized table is refused before that memory is taken.
            values += cells.size();
            if (values > Pedestals::kMaxValues)
                return shape_error("too many values");
            auto& row = windows_out.emplace_back();
            row.reserve(cells.size());
            for (const pickle::Value& cell : cells) {
                if (!cell.is_number())
                    return shape_error("a sample is not a number");
                row.push_back(to_float32(cell.number));
            }
        }
    }
    return table;
}

}  // namespace

std::expected<std::optional<Pedestals>, DecodingError> Pedestals::from_bytes(
    std::span<const std::uint8_t> stored) {
    auto pickled = gunzip(stored, kMaxDecompressedBytes);
    if (!pickled)
        return std::unexpected(pickled.error());
    auto doc = pickle::load(*pickled);
    if (!doc)
        return std::unexpected(doc.error());
    // None is a success with an empty optional, which callers can tell apart from a decoding
    // error.
    if (doc->root.type == pickle::Value::Type::None)
        return std::optional<Pedestals>{};
    if (!doc->root.is_sequence())
        return std::unexpected(DecodingError(Kind::Shape, "neither None nor a list"));
    auto table = to_table(*doc);
    if (!table)
        return std::unexpected(table.error());
    return std::optional<Pedestals>(Pedestals(std::move(*table)));
}

std::expected<void, CorrectionFailed> Pedestals::correct(ChannelLists& event,
                                                         const Params& params) const {
    const std::uint64_t S = params.samples;
    // A record holds fewer lists than `channels` only when the event had fewer channels; those
    // channels read no windows.
    const std::uint64_t channels =
        std::min<std::uint64_t>(params.channels, event.window_labels.size());
    for (std::uint64_t c = 0; c < channels; ++c) {
        const auto& labels = event.window_labels[c];
        if (labels.empty())
            continue;
        if (c >= event.data.size())
            return std::unexpected(CorrectionFailed{});
        auto& data = event.data[c];
        if (data.empty())
            continue;
        // Tested after the empty channels are passed over, so those need no table entry. With S at
        // 0 the loop below would never advance.
        if (c >= table_.size() || S == 0)
            return std::unexpected(CorrectionFailed{});
        const auto& rows = table_[c];
        // Window slot k covers samples [k S, (k + 1) S) and uses the row of label k.
        for (std::uint64_t start = 0, k = 0; start < data.size(); start += S, ++k) {
            if (k >= labels.size() || labels[k] >= rows.size())
                return std::unexpected(CorrectionFailed{});
            const auto& row = rows[labels[k]];
            const std::uint64_t count = std::min<std::uint64_t>(S, data.size() - start);
            float* samples = data.data() + start;
            for (std::uint64_t p = 0; p < count; ++p) {
                // A row may be longer than the slot, or shorter than S if the slot is cut short:
                // 88 values are enough for the last slot above.
                if (p >= row.size())
                    return std::unexpected(CorrectionFailed{});
                samples[p] -= row[p];
            }
        }
    }
    return {};
}

}  // namespace acq
