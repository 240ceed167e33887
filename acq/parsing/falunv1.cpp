#include "acq/parsing/falunv1.hpp"

#include <algorithm>

#include "acq/parsing/samples.hpp"
#include "acq/parsing/settings.hpp"
#include "acq/parsing/time_axis.hpp"

namespace acq::falunv1 {
namespace {

using Kind = ParsingError::Kind;

// Package words before the samples: channel, timing high, timing low, window number.
constexpr std::uint64_t kPackageHeader = 4;
// The two words that tell an empty package apart are the first two samples.
constexpr std::uint64_t kMinPackageLen = kPackageHeader + 2;

struct Package {
    std::uint16_t channel;
    std::uint32_t timing;
    std::uint16_t window;
};

Package read_header(const BigEndianWords& package, const ParamsCache& cache) {
    const std::uint32_t high = package[1] & cache.timing_mask;  // timing, high part
    const std::uint32_t low = package[2] & cache.timing_mask;   // timing, low part
    return Package{
        .channel = static_cast<std::uint16_t>(package[0] & cache.chanmask),
        .timing = (high << (cache.timing_shift & 31)) | low,
        .window = static_cast<std::uint16_t>(package[3] & cache.abs_wind_mask),
    };
}

// Relative windows of one channel's labels against `reference`, with `windows` added once for
// every earlier position where the labels did not increase. Arithmetic wraps; only the result
// modulo 65536 is used.
void append_channel_time(std::vector<std::uint16_t>& time, const std::vector<std::uint16_t>& labels,
                         std::uint16_t reference, std::uint64_t windows, std::uint64_t samples) {
    time.reserve(time.size() + labels.size() * samples);
    std::uint64_t passes = 0;  // windows added so far
    for (std::size_t k = 0; k < labels.size(); ++k) {
        const std::int32_t x = std::int32_t{labels[k]} - reference;
        if (k > 0 && x - (std::int32_t{labels[k - 1]} - reference) <= 0)
            passes += windows;
        const std::uint64_t relative = static_cast<std::uint64_t>(std::int64_t{x}) + passes;
        util::append_time_run(time, relative * samples, samples);
    }
}

}  // namespace

ParamsCache ParamsCache::from(const Params& params) {
    ParamsCache c;
    settings::read(params, kSettingKeys, c.chanmask, c.abs_wind_mask, c.timing_mask, c.timing_shift,
                   c.package_len, settings::HexText{c.stop_word});
    // A package must hold its header, the two words that mark it empty, and every sample.
    auto needed = settings::add(params.samples, kPackageHeader);
    if (c.package_len < kMinPackageLen || !needed || c.package_len < *needed ||
        params.channels > settings::kMaxChannels)
        c.invalid = Kind::InvalidParameters;
    return c;
}

std::vector<BigEndianWords> packages(const BigEndianWords& words, const ParamsCache& cache) {
    std::vector<BigEndianWords> found;
    if (cache.package_len == 0)
        return found;
    found.reserve(words.size() / cache.package_len);
    std::size_t start = 0;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (words[k] != cache.stop_word)
            continue;
        if (k + 1 - start == cache.package_len)
            found.push_back(words.sub(start, k + 1 - start));
        start = k + 1;
    }
    return found;
}

std::expected<void, ParsingError> set_time_axis(Falunv1Event& event, const Params& params) {
    std::optional<std::uint16_t> reference;
    for (const auto& labels : event.window_labels)
        if (!labels.empty())
            reference = std::min(reference.value_or(labels.front()), labels.front());
    if (!reference)
        return std::unexpected(Kind::MissingData);
    for (std::uint64_t c = 0; c < params.channels; ++c) {
        if (c >= event.window_labels.size() || c >= event.time.size())
            return std::unexpected(Kind::MissingData);
        if (event.window_labels[c].empty())
            continue;
        append_channel_time(event.time[c], event.window_labels[c], *reference, params.windows,
                            params.samples);
    }
    return {};
}

std::expected<Falunv1Event, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                const Params& params, const ParamsCache& cache) {
    Falunv1Event event(params.channels);
    // Room for an even share of the samples per channel saves regrowing in the common case.
    for (auto& data : event.data)
        data.reserve(bytes.size() / 2 / std::max<std::uint64_t>(params.channels, 1));
    for (const BigEndianWords& package : packages(BigEndianWords(bytes), cache)) {
        if (package[4] == 0 && package[5] == 0)
            continue;  // carries no window
        const Package header = read_header(package, cache);
        if (header.channel >= params.channels)
            return std::unexpected(Kind::InvalidChannel);
        util::append_samples(event.data[header.channel], package, kPackageHeader, params.samples,
                             0xFFFF, 0);
        event.window_labels[header.channel].push_back(header.window);
        event.timing[header.channel].push_back(header.timing);
    }
    if (auto time = set_time_axis(event, params); !time)
        return std::unexpected(time.error());
    return event;
}

}  // namespace acq::falunv1
