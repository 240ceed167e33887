// Gorvanv1: per window and chip one chunk (event headers with the chip number first, one window
// block per channel of the chip, unread words), then two trailing words that are never read.
#include "acq/parsing/gorvanv1.hpp"

#include "sim/layouts/layout.hpp"

namespace sim {

using acq::gorvanv1::kChannelsPerChip;

Encoded encode_gorvanv1(const acq::Params& params, const Readout& readout) {
    const auto cache = acq::gorvanv1::ParamsCache::from(params);
    if (cache.invalid)
        return std::unexpected("the gorvan settings are invalid");
    if (cache.n_window_headers < 2 || cache.n_event_headers < 1)
        return std::unexpected("gorvan events need n_window_headers >= 2 and n_event_headers >= 1");
    if ((cache.block_len - 1) / cache.window_len != kChannelsPerChip)
        return std::unexpected("gorvan chunks must hold one window block per channel of a chip");
    const std::uint64_t channels = readout.adc.size();
    if (channels == 0 || channels % kChannelsPerChip != 0)
        return std::unexpected("gorvan events need a multiple of 4 channels");
    EncodedEvent event;
    auto& words = event.words;
    for (std::uint64_t slot = 0; slot < readout.windows; ++slot) {
        for (std::uint64_t chip = 0; chip < channels / kChannelsPerChip; ++chip) {
            const std::size_t chunk = words.size();
            words.push_back(static_cast<std::uint16_t>(chip));
            words.insert(words.end(), cache.n_event_headers - 1, 0);
            // Every chunk carries the sequence number, as a chip stamps its own trigger count.
            add_sequence_words(event, chunk + 1, cache.n_event_headers - 1);
            for (std::uint64_t in_chip = 0; in_chip < kChannelsPerChip; ++in_chip) {
                const std::uint64_t ch = chip * kChannelsPerChip + in_chip;
                words.push_back(readout.label(slot));
                words.push_back(static_cast<std::uint16_t>(in_chip));
                const auto& adc = readout.adc[ch];
                words.insert(words.end(), adc.begin() + slot * readout.samples,
                             adc.begin() + (slot + 1) * readout.samples);
                words.insert(words.end(), cache.n_window_headers - 2, 0);
            }
            words.resize(chunk + cache.chunk_len, 0);
        }
    }
    const std::size_t unread_in_last_chunk =
        cache.chunk_len - cache.n_event_headers - kChannelsPerChip * cache.window_len;
    words.insert(words.end(), 2, 0);
    event.free_tail_words = unread_in_last_chunk + 2;
    return event;
}

}  // namespace sim
