// Peloroc: one segment per chip (chip header words with the chip number in the top 4 bits of the
// first, then one window block per window and channel of the chip), each ended by the chip stop
// word; the event's last word ends the last segment and is never read.
#include "acq/parsing/peloroc.hpp"

#include "sim/layouts/layout.hpp"

namespace sim {

Encoded encode_peloroc(const acq::Params& params, const Readout& readout) {
    const auto cache = acq::peloroc::ParamsCache::from(params);
    if (cache.invalid)
        return std::unexpected("the peloroc settings are invalid");
    const std::uint64_t channels = readout.adc.size();
    const std::uint64_t per_chip = cache.channels_per_chip;
    if (per_chip == 0 || channels % cache.num_chips != 0)
        return std::unexpected("peloroc events need channels a multiple of num_chips");
    // Every word before the event's stop word stays below 0x2000 (see stop_words.hpp).
    if (cache.chip_stop_word >= 0x2000 || cache.num_chips > 2)
        return std::unexpected(
            "simulated peloroc events need a chip_stop_word below 0x2000 (e.g. 0x1FFF) and at "
            "most 2 chips, so that no stop word can occur inside them");
    if (cache.n_chip_headers < 1)
        return std::unexpected("peloroc events need n_chip_headers >= 1");
    EncodedEvent event;
    auto& words = event.words;
    for (std::uint64_t chip = 0; chip < cache.num_chips; ++chip) {
        const std::size_t segment = words.size();
        words.push_back(static_cast<std::uint16_t>(chip << 12));
        words.insert(words.end(), cache.n_chip_headers - 1, 0);
        add_sequence_words(event, segment + 1, cache.n_chip_headers - 1);
        for (std::uint64_t slot = 0; slot < readout.windows; ++slot) {
            for (std::uint64_t in_chip = 0; in_chip < per_chip; ++in_chip) {
                auto channel = place_field(in_chip, cache.chanmask, cache.chan_shift);
                auto window = place_field(readout.label(slot), cache.windmask, 0);
                if (!channel || !window)
                    return std::unexpected(
                        "a channel or window number does not fit its peloroc mask");
                words.push_back(*channel | *window);
                words.insert(words.end(), cache.n_window_headers - 1, 0);
                const auto& adc = readout.adc[chip * per_chip + in_chip];
                for (std::uint64_t p = 0; p < readout.samples; ++p) {
                    auto sample =
                        place_field(adc[slot * readout.samples + p], cache.databitmask, 0);
                    if (!sample)
                        return std::unexpected("a sample does not fit the peloroc databitmask");
                    words.push_back(*sample);
                }
            }
        }
        words.push_back(cache.chip_stop_word);
    }
    event.free_tail_words = 1;  // the last chip stop word
    event.words.back() = 0;
    return event;
}

}  // namespace sim
