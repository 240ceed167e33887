/*
 * Sorts the interleaved window blocks of a raw event into per-channel lists of labels and samples.
 * ParamsCache::from works out the block layout once from the parameters; parse_as then makes an
 * empty record and hands it to parse_lists, which checks the length through window_region, gathers
 * the channel numbers through block_channels and copies the blocks. The time axis comes last
 * because it is built from the labels. The parsing functions do not read the cache's `invalid`
 * field, so it has to be checked before they are called.
 */
#include "acq/parsing/tavikv3.hpp"

#include <algorithm>
#include <vector>

#include "acq/parsing/samples.hpp"
#include "acq/parsing/settings.hpp"
#include "acq/parsing/time_axis.hpp"
#include "acq/parsing/words.hpp"

namespace acq::tavikv3 {
namespace {

using Kind = ParsingError::Kind;

// The window region: words [n_event_headers, words - n_footers + 1), cut into whole blocks.
std::expected<BigEndianWords, ParsingError> window_region(const BigEndianWords& words,
                                                          const Params& params,
                                                          const ParamsCache& cache) {
    const std::uint64_t m = words.size();
    // With 64 samples and the default settings, an event of 134 words gives a region of 134 + 1 -
    // 2 - 3 = 130 words from word 3 on: two blocks of 65.
    const std::uint64_t E = cache.n_event_headers;
    // Headers plus one footer word must fit, and the rest must be whole blocks of samples + 1.
    if (m < E + 1 || (m - E - 1) % (params.samples + 1) != 0)
        return std::unexpected(Kind::UnexpectedLength);
    // Reached with no event headers and a single word, where the remainder above is 0.
    if (m < 2)
        return std::unexpected(Kind::UnexpectedLength);  // a 2-byte event
    // The region must neither end past the last word (n_footers 0) nor before it starts.
    if (cache.n_footers == 0 || m + 1 < cache.n_footers + E)
        return std::unexpected(Kind::UnexpectedLength);
    // Adding before subtracting keeps the unsigned value from wrapping, given the test above. A
    // length of 0 is accepted and means no blocks.
    const std::uint64_t region_len = m + 1 - cache.n_footers - E;
    // The first test counts samples + 1 words per block; this one uses the configured window
    // headers. It divides by block_len, which must not be 0.
    if (region_len % cache.block_len != 0)
        return std::unexpected(Kind::UnexpectedLength);
    return words.sub(E, region_len);
}

// The distinct channel numbers of the blocks, ascending.
std::vector<std::uint16_t> block_channels(const BigEndianWords& region, std::uint64_t blocks,
                                          const ParamsCache& cache) {
    std::vector<std::uint16_t> channels;
    channels.reserve(blocks);
    for (std::uint64_t j = 0; j < blocks; ++j)
        channels.push_back(
            util::field(region[j * cache.block_len], cache.chanmask, cache.chan_shift));
    // unique() drops equal neighbours only, so the numbers must be sorted first.
    std::sort(channels.begin(), channels.end());
    channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
    return channels;
}

}  // namespace

ParamsCache ParamsCache::from(const Params& params) {
    ParamsCache c;
    // The fields stand in the order of the names in kSettingKeys; both lists must change together.
    settings::read(params, kSettingKeys, c.databitmask, c.chanmask, c.chan_shift, c.windmask,
                   c.n_event_headers, c.n_window_headers, c.n_footers, c.n_last_bits);
    // window_region forms these sums again in plain unsigned arithmetic, so parameters for which
    // add() gives no result are turned down here.
    auto block_len = settings::add(params.samples, c.n_window_headers);
    bool sizes_fit = settings::add(params.samples, 1) && settings::add(c.n_event_headers, 1) &&
                     settings::add(c.n_footers, c.n_event_headers);
    if (!block_len || *block_len == 0 || !sizes_fit || params.channels > settings::kMaxChannels) {
        c.invalid = Kind::InvalidParameters;
        return c;
    }
    // Set on success only; with `invalid` set, block_len stays 0.
    c.block_len = *block_len;
    return c;
}

static std::expected<void, ParsingError> parse_lists(ChannelLists& event,
                                                     std::span<const std::uint8_t> bytes,
                                                     const Params& params,
                                                     const ParamsCache& cache) {
    auto region = window_region(BigEndianWords(bytes), params, cache);
    if (!region)
        return std::unexpected(region.error());

    const std::uint64_t L = cache.block_len;
    const std::uint64_t blocks = region->size() / L;
    // With channel numbers 0 and 2 in the region, blocks 0, 2, 4 go to channel 0 and blocks 1, 3,
    // 5 to channel 2.
    const std::vector<std::uint16_t> channels = block_channels(*region, blocks, cache);
    // Keeps the shift below the 16 bits of a word: a setting of 17 acts as 1.
    const unsigned shift = cache.n_last_bits & 15;
    // Block j belongs to the (j mod k)-th smallest channel number; each block's samples are
    // kept together so that every window's samples follow its label.
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const std::uint16_t ch = channels[i];
        // The number comes from the event's own bits, so it is checked before it indexes the
        // lists.
        if (ch >= event.channel_count())
            return std::unexpected(Kind::InvalidChannel);
        auto& data = event.data[ch];
        auto& labels = event.window_labels[ch];
        // Blocks i, i + k, ... rounded up: 5 blocks on 2 channels give (5 + 1) / 2 = 3 and (4 + 1)
        // / 2 = 2. There are at least as many blocks as distinct channels, so blocks - i stays
        // positive.
        const std::uint64_t own_blocks = (blocks - i + channels.size() - 1) / channels.size();
        data.reserve(data.size() + own_blocks * (L - 1));
        labels.reserve(labels.size() + own_blocks);
        for (std::uint64_t j = i; j < blocks; j += channels.size()) {
            const std::uint64_t start = j * L;
            labels.push_back(util::field((*region)[start], cache.windmask, shift));  // window label
            util::append_samples(data, *region, start + 1, L - 1, cache.databitmask, shift);
        }
    }
    return util::set_time_axis(event, params);
}

// The body is in this source file, so other sources reach it through the two parse functions.
template <typename E>
std::expected<E, ParsingError> parse_as(std::span<const std::uint8_t> bytes, const Params& params,
                                        const ParamsCache& cache) {
    E event(params.channels);
    if (auto parsed = parse_lists(event, bytes, params, cache); !parsed)
        return std::unexpected(parsed.error());
    return event;
}

std::expected<Tavikv3Event, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                const Params& params, const ParamsCache& cache) {
    return parse_as<Tavikv3Event>(bytes, params, cache);
}

}  // namespace acq::tavikv3

namespace acq::pelorv2 {

std::expected<Pelorv2Event, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                const Params& params, const ParamsCache& cache) {
    return tavikv3::parse_as<Pelorv2Event>(bytes, params, cache);
}

}  // namespace acq::pelorv2
