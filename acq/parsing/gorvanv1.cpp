/*
 * Cuts a raw event into fixed-length chunks and each chunk into equal window blocks, collecting
 * samples and window labels per channel. ParamsCache::from works out the lengths once; parse then
 * walks the chunks and has read_chunk append each one to the same record. The settings must have
 * come through from without an error, since the loops rely on its lengths. The first error ends
 * the parse and drops the partly filled record.
 */
#include "acq/parsing/gorvanv1.hpp"

#include <algorithm>

#include "acq/parsing/samples.hpp"
#include "acq/parsing/settings.hpp"
#include "acq/parsing/time_axis.hpp"
#include "acq/parsing/words.hpp"

namespace acq::gorvanv1 {
namespace {

using Kind = ParsingError::Kind;

// Trailing words of an event that are never read.
constexpr std::uint64_t kTrailerWords = 2;
// Window block words before the samples: window number, channel within the chip.
constexpr std::uint64_t kWindowFields = 2;

// Appends the window blocks of one chip chunk to the record.
std::expected<void, ParsingError> read_chunk(Gorvanv1Event& event, const BigEndianWords& chunk,
                                             const Params& params, const ParamsCache& cache) {
    const std::uint64_t E = cache.n_event_headers;
    // One word less than B, so that the last chunk still fits after parse cuts off the trailer:
    // with 8 samples and the default settings V = 10, B = 41 and T = 49, and a chunk needs 7 + 40
    // = 47 words, just what 49 - 2 leaves.
    const std::uint64_t window_area = cache.block_len > 0 ? cache.block_len - 1 : 0;
    if (chunk.size() < E + window_area)
        return std::unexpected(Kind::UnexpectedLength);
    const std::uint64_t chip = chunk[0];  // chip number
    const std::uint64_t V = cache.window_len;
    for (std::uint64_t used = 0; used + V <= window_area; used += V) {
        // With fewer than two header words the samples would run past the block's end. This also
        // stops V = 0, which would never advance the loop.
        if (cache.n_window_headers < kWindowFields)
            return std::unexpected(Kind::UnexpectedLength);
        const std::uint64_t start = E + used;
        const std::uint64_t channel = kChannelsPerChip * chip + chunk[start + 1];
        if (channel >= params.channels)
            return std::unexpected(Kind::InvalidChannel);
        util::append_samples(event.data[channel], chunk, start + kWindowFields, params.samples,
                             0xFFFF, 0);
        event.window_labels[channel].push_back(chunk[start]);  // window number
    }
    return {};
}

}  // namespace

ParamsCache ParamsCache::from(const Params& params) {
    ParamsCache c;
    settings::read(params, kSettingKeys, c.n_window_headers, c.n_event_headers, c.n_footer_words);
    auto V = settings::add(params.samples, c.n_window_headers);
    auto B = V ? settings::mul(kChannelsPerChip, *V) : std::nullopt;
    if (B)
        B = settings::add(*B, c.n_footer_words);
    auto T = B ? settings::add(c.n_event_headers, *B) : std::nullopt;
    if (T)
        T = settings::add(*T, 1);
    // Half the range is the limit because parse doubles T to get bytes. The added 1 keeps T above
    // zero, so the chunk loop in parse moves on.
    if (!T || *T > UINT64_MAX / 2 || params.channels > settings::kMaxChannels) {
        c.invalid = Kind::InvalidParameters;
        return c;
    }
    c.window_len = *V;
    c.block_len = *B;
    c.chunk_len = *T;
    return c;
}

std::expected<Gorvanv1Event, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                 const Params& params, const ParamsCache& cache) {
    if (bytes.size() < 2 * cache.chunk_len)
        return std::unexpected(Kind::UnexpectedLength);
    const BigEndianWords words(bytes);
    // T can be as small as 1, so the trailer subtraction below needs its own guard against
    // wrapping.
    if (words.size() < kTrailerWords)
        return std::unexpected(Kind::UnexpectedLength);

    Gorvanv1Event event(params.channels);
    // Room for an even share of the samples per channel saves regrowing in the common case.
    for (auto& data : event.data)
        data.reserve(bytes.size() / 2 / std::max<std::uint64_t>(params.channels, 1));
    const std::uint64_t readable = words.size() - kTrailerWords;
    for (std::uint64_t start = 0; start < readable; start += cache.chunk_len) {
        // Only the last chunk can be shorter than T; read_chunk decides whether it is long enough.
        const std::uint64_t len = std::min(cache.chunk_len, readable - start);
        if (auto read = read_chunk(event, words.sub(start, len), params, cache); !read)
            return std::unexpected(read.error());
    }
    if (auto time = util::set_time_axis(event, params); !time)
        return std::unexpected(time.error());
    return event;
}

}  // namespace acq::gorvanv1
