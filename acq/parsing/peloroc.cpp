/*
 * Splits an event at its stop words into chip segments and appends each segment's window blocks to
 * per-channel samples and labels. parse finds the segment bounds and read_segment decodes what
 * lies between them, using the block length and channels per chip that ParamsCache::from derived.
 * parse needs a non-empty event of even length and settings without an error, because it drops the
 * last word unconditionally and read_segment divides by the block length.
 */
#include "acq/parsing/peloroc.hpp"

#include <algorithm>

#include "acq/parsing/samples.hpp"
#include "acq/parsing/settings.hpp"
#include "acq/parsing/time_axis.hpp"
#include "acq/parsing/words.hpp"

namespace acq::peloroc {
namespace {

using Kind = ParsingError::Kind;

// Appends the window blocks of one chip segment to the record.
std::expected<void, ParsingError> read_segment(PelorocEvent& event, const BigEndianWords& segment,
                                               const Params& params, const ParamsCache& cache) {
    const std::uint64_t n = segment.size();
    const std::uint64_t L = cache.block_len;
    // After the chip headers only whole blocks may follow, so the loop below never reads a partial
    // one. An empty segment, as between two adjacent stop words, fails here unless the header
    // count is zero.
    if (n < cache.n_chip_headers || (n - cache.n_chip_headers) % L != 0)
        return std::unexpected(Kind::UnexpectedLength);
    if (n - cache.n_chip_headers < L)
        return {};                                // no window block
    // The top four bits, so 0 to 15. With 8 channels on 2 chips, a first word of 0x1003 means chip
    // 1, and a block header of 0x205 under the default masks gives channel 4 * 1 + 2 = 6 and label
    // 5.
    const std::uint64_t chip = segment[0] >> 12;  // chip number
    for (std::uint64_t start = cache.n_chip_headers; start < n; start += L) {
        const std::uint16_t header = segment[start];
        // channel: the chip's first channel plus the channel within the chip
        const std::uint64_t channel =
            cache.channels_per_chip * chip + util::field(header, cache.chanmask, cache.chan_shift);
        if (channel >= params.channels)
            return std::unexpected(Kind::InvalidChannel);
        event.window_labels[channel].push_back(header & cache.windmask);  // window label
        util::append_samples(event.data[channel], segment, start + cache.n_window_headers,
                             L - cache.n_window_headers, cache.databitmask, 0);
    }
    return {};
}

}  // namespace

ParamsCache ParamsCache::from(const Params& params) {
    ParamsCache c;
    settings::read(params, kSettingKeys, c.num_chips, c.databitmask, c.chanmask, c.chan_shift,
                   c.windmask, c.chip_stop_word, c.n_chip_headers, c.n_window_headers);
    auto block_len = settings::add(params.samples, c.n_window_headers);
    // Both zero tests protect divisions: by the chip count just below and by the block length in
    // read_segment.
    if (c.num_chips == 0 || !block_len || *block_len == 0 ||
        params.channels > settings::kMaxChannels) {
        c.invalid = Kind::InvalidParameters;
        return c;
    }
    c.channels_per_chip = params.channels / c.num_chips;
    c.block_len = *block_len;
    return c;
}

std::expected<PelorocEvent, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                const Params& params, const ParamsCache& cache) {
    PelorocEvent event(params.channels);
    // Room for an even share of the samples per channel saves regrowing in the common case.
    for (auto& data : event.data)
        data.reserve(bytes.size() / 2 / std::max<std::uint64_t>(params.channels, 1));
    // The last word terminates the last segment and belongs to no segment.
    const BigEndianWords words = BigEndianWords(bytes).sub(0, bytes.size() / 2 - 1);
    std::size_t segment_start = 0;
    // Runs one step past the last word so that the end closes the final segment like a stop word.
    // With 3 chip headers and blocks of 5, 17 words with a stop word at 8 give segments [0, 8) and
    // [9, 17).
    for (std::size_t k = 0; k <= words.size(); ++k) {
        // The size test must come first, as there is no word at the end position. A stop word
        // counts wherever it stands, even among samples.
        if (k < words.size() && words[k] != cache.chip_stop_word)
            continue;
        auto read = read_segment(event, words.sub(segment_start, k - segment_start), params, cache);
        if (!read)
            return std::unexpected(read.error());
        segment_start = k + 1;
    }
    if (auto time = util::set_time_axis(event, params); !time)
        return std::unexpected(time.error());
    return event;
}

}  // namespace acq::peloroc
