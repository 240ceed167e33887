// Falunv1: one package per window and channel (channel, timing high and low, window number,
// the samples, the package stop word). All packages of an event carry the same timing value,
// the event's sequence number in units of 4096 ticks, so the server glues them into one event:
// consecutive events' package counters lie 4096 apart.
#include "acq/parsing/falunv1.hpp"

#include "sim/layouts/layout.hpp"

namespace sim {

namespace {
constexpr std::uint64_t kPackageHeader = 4;
}

Encoded encode_falunv1(const acq::Params& params, const Readout& readout) {
    const auto cache = acq::falunv1::ParamsCache::from(params);
    if (cache.invalid)
        return std::unexpected("the falunv1 settings are invalid");
    if (cache.package_len != kPackageHeader + readout.samples + 1)
        return std::unexpected("falunv1 events need package_len = samples + 5");
    if (cache.timing_mask != 0xFFF || (cache.timing_shift & 31) != 12)
        return std::unexpected("falunv1 events need timing_mask 0xFFF and timing_shift 12");
    EncodedEvent event;
    auto& words = event.words;
    for (std::uint64_t slot = 0; slot < readout.windows; ++slot) {
        for (std::uint64_t ch = 0; ch < readout.adc.size(); ++ch) {
            auto channel = place_field(ch, cache.chanmask, 0);
            auto window = place_field(readout.label(slot), cache.abs_wind_mask, 0);
            if (!channel || !window)
                return std::unexpected("a channel or window number does not fit its falunv1 mask");
            const std::size_t package = words.size();
            words.push_back(*channel);
            words.push_back(0);  // timing, high part: the sequence number
            words.push_back(0);  // timing, low part
            words.push_back(*window);
            add_sequence_words(event, package + 1, 1);
            const auto& adc = readout.adc[ch];
            words.insert(words.end(), adc.begin() + slot * readout.samples,
                         adc.begin() + (slot + 1) * readout.samples);
            event.stop_word_at.push_back(words.size());
            words.push_back(cache.stop_word);
        }
    }
    event.free_tail_words = 1;
    return event;
}

}  // namespace sim
