/*
 * Infers from an event's length how many channels it holds, then reads its window blocks into
 * per-channel samples and labels. ParamsCache::from derives the block length, get_chan_winds
 * searches the length table with it, and parse passes the channel count on to read_windows
 * together with the region that window_region cuts out. That order matters: the length search also
 * proves that the block sizes computed later do not overflow.
 */
#include "acq/parsing/kelvicv3.hpp"

#include "acq/parsing/samples.hpp"
#include "acq/parsing/settings.hpp"
#include "acq/parsing/time_axis.hpp"
#include "acq/parsing/words.hpp"

namespace acq::kelvicv3 {
namespace {

using Kind = ParsingError::Kind;

// Event header and footer words counted by the length table.
constexpr std::uint64_t kFrameBytes = 8;

// The window region: words [n_event_headers, words - n_footer_words + 1).
std::expected<BigEndianWords, ParsingError> window_region(const BigEndianWords& words,
                                                          const ParamsCache& cache) {
    const std::uint64_t m = words.size();
    const std::uint64_t E = cache.n_event_headers;
    // A zero footer count would put the region's end one word past the event, and the second test
    // keeps the length below from wrapping. The sum cannot overflow, as from refuses such
    // settings.
    if (cache.n_footer_words == 0 || m + 1 < cache.n_footer_words + E)
        return std::unexpected(Kind::UnexpectedLength);
    return words.sub(E, m + 1 - cache.n_footer_words - E);
}

// Reads the channel blocks of every whole window block of the region.
std::expected<void, ParsingError> read_windows(Kelvicv3Event& event, const BigEndianWords& region,
                                               std::uint64_t channels, const ParamsCache& cache) {
    const std::uint64_t N = cache.channel_block_len;
    // Cannot wrap or be zero: get_chan_winds has checked this sum against the event's length, and
    // N is at least 1. With N = 5, 2 channels and 1 window header word, h = 11, so a region of 33
    // words holds 3 windows.
    const std::uint64_t h = channels * N + cache.n_window_headers;  // window block length
    const unsigned shift = cache.n_last_bits & 15;
    const std::uint64_t windows = region.size() / h;
    for (auto& data : event.data)
        data.reserve(windows * (N - 1));
    for (auto& labels : event.window_labels)
        labels.reserve(windows);
    for (std::uint64_t start = 0; start + h <= region.size(); start += h) {
        for (std::uint64_t block = start; block + N <= start + h; block += N) {
            const std::uint16_t header = region[block];
            // With the default masks a header of 0x80A gives channel 0x800 >> 10 = 2 and, further
            // down, window label 0x00A >> 1 = 5. The label uses the same shift as the samples.
            const std::uint16_t ch = util::field(header, cache.chanmask, cache.chan_shift);
            // The record has one list per inferred channel, so a larger number must not reach the
            // indexing below. parse has checked the first window's headers only.
            if (ch >= channels)
                return std::unexpected(Kind::InvalidChannel);
            util::append_samples(event.data[ch], region, block + 1, N - 1, cache.datamask, shift);
            event.window_labels[ch].push_back(util::field(header, cache.windmask, shift));
        }
    }
    return {};
}

}  // namespace

template <typename Visit>
void ParamsCache::pairs_for_length(std::uint64_t byte_length, Visit&& visit) const {
    // A shorter length would wrap in the subtraction below, and refused settings leave N at zero.
    if (byte_length < kFrameBytes || invalid)
        return;
    const std::uint64_t payload = byte_length - kFrameBytes;  // 2 i (j N + 1)
    for (std::uint64_t j = 1; j <= channels; ++j) {
        auto per_window = settings::mul(j, channel_block_len);  // j N, then 2 (j N + 1)
        // j N only grows with j, so no later j can fit either. The bound also keeps the doubling
        // below from overflowing.
        if (!per_window || *per_window > payload / 2)
            return;  // i >= 1 no longer fits
        const std::uint64_t window_bytes = 2 * (*per_window + 1);
        // Only a whole number of windows counts. For 74 bytes and N = 5 the payload is 66: j = 1
        // gives 12 bytes per window and leaves 6 over, while j = 2 gives 22 and i = 3.
        if (payload % window_bytes != 0)
            continue;
        const std::uint64_t i = payload / window_bytes;
        if (i >= 1 && i < windows)
            visit(j, i);
    }
}

ParamsCache ParamsCache::from(const Params& params) {
    ParamsCache c;
    settings::read(params, kSettingKeys, c.n_channel_headers, c.chanmask, c.chan_shift, c.windmask,
                   c.datamask, c.n_event_headers, c.n_window_headers, c.n_footer_words,
                   c.n_last_bits);
    c.channels = params.channels;
    c.windows = params.windows;
    auto N = settings::add(c.n_channel_headers, params.samples);
    bool sizes_fit = settings::add(c.n_footer_words, c.n_event_headers).has_value();
    // N must be at least 1 because read_windows computes N - 1 and steps by N. The footer and
    // header sum is tested here so that window_region can add the two unchecked.
    if (!N || *N == 0 || !sizes_fit || params.channels > settings::kMaxChannels) {
        c.invalid = Kind::InvalidParameters;
        return c;
    }
    c.channel_block_len = *N;
    return c;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> get_chan_winds(
    std::span<const std::uint8_t> bytes, const ParamsCache& cache) {
    const std::uint64_t n = bytes.size();
    std::optional<std::pair<std::uint64_t, std::uint64_t>> found;
    // With several pairs, the first (fewest channels) whose headers fit the event.
    cache.pairs_for_length(n, [&](std::uint64_t j, std::uint64_t i) {
        // The visitor cannot stop the walk, so later pairs are ignored. Lengths can be ambiguous:
        // with N = 5, 140 bytes fit 1 channel with 11 windows as well as 2 channels with 6, and
        // the first is kept if the settings allow 11 windows.
        if (found)
            return;
        auto need = settings::add(cache.n_event_headers, j * cache.channel_block_len);
        if (need)
            need = settings::add(*need, cache.n_window_headers);
        if (need && *need <= n / 2)
            found = std::pair{j, i};
    });
    return found;
}

std::expected<Kelvicv3Event, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                 const Params& params, const ParamsCache& cache) {
    auto counts = get_chan_winds(bytes, cache);
    if (!counts)
        return std::unexpected(Kind::UnexpectedLength);
    // The inferred window count is not used further; read_windows takes its count from the
    // region's size.
    const std::uint64_t channels = counts->first;

    auto region = window_region(BigEndianWords(bytes), cache);
    if (!region)
        return std::unexpected(region.error());
    const std::uint64_t N = cache.channel_block_len;
    // The first window's channel headers must lie inside the region.
    if ((channels - 1) * N >= region->size())
        return std::unexpected(Kind::UnexpectedLength);
    // Runs before the record is allocated, and also covers a region too short for one whole window
    // block, whose headers read_windows would not look at.
    for (std::uint64_t a = 0; a < channels; ++a)
        if (util::field((*region)[a * N], cache.chanmask, cache.chan_shift) >= channels)
            return std::unexpected(Kind::InvalidChannel);

    Kelvicv3Event event(channels);
    if (auto read = read_windows(event, *region, channels, cache); !read)
        return std::unexpected(read.error());
    // The time axis covers the channels this event holds, which may be fewer than `channels`.
    auto time = util::set_time_axis(event, channels, static_cast<std::uint16_t>(params.windows),
                                    params.samples);
    if (!time)
        return std::unexpected(time.error());
    return event;
}

}  // namespace acq::kelvicv3
