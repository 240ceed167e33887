/*
 * Turns a detector readout into the 16-bit words of an event and picks the encoder that does so
 * for a board model. A family encoder hands its masks and counts to window_block_event, which
 * reserves the sequence number's place through add_sequence_words and builds header and sample
 * words through place_field. A number that does not fit its field ends the encoding with an error
 * text rather than a truncated word.
 */
#include "sim/layouts/layout.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "acq/parsing/dispatch.hpp"

namespace sim {

std::optional<Encoder> encoder_for_model(const std::string& model) {
    auto family = acq::family_for_model(model);
    if (!family)
        return std::nullopt;
    // Two families share encode_tavikv3. A family without a case here falls through to nullopt,
    // the same answer as for an unknown model.
    switch (*family) {
        case acq::Family::Kelvicv3:
            return encode_kelvicv3;
        case acq::Family::Tavikv3:
        case acq::Family::Pelorv2:
            return encode_tavikv3;
        case acq::Family::Gorvanv1:
            return encode_gorvanv1;
        case acq::Family::Peloroc:
            return encode_peloroc;
        case acq::Family::Falunv1:
            return encode_falunv1;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> place_field(std::uint64_t value, std::uint16_t mask,
                                         std::uint64_t shift) {
    // Shift 18 acts as 2. The field is then read back to test the fit: with mask 0x0070 and shift
    // 4, value 5 gives 0x0050 and reads back 5, while 9 gives 0x0010, reads back 1 and is refused.
    const unsigned s = shift & 15;
    const auto word = static_cast<std::uint16_t>((value << s) & mask);
    if (value > 0xFFFF || static_cast<std::uint64_t>((word & mask) >> s) != value)
        return std::nullopt;
    return word;
}

Encoded window_block_event(const Readout& readout, const WindowBlockLayout& layout) {
    EncodedEvent event;
    auto& words = event.words;
    words.assign(layout.event_headers, 0);
    add_sequence_words(event, 0, layout.event_headers);
    for (std::uint64_t slot = 0; slot < readout.windows; ++slot) {
        for (std::uint64_t ch = 0; ch < readout.adc.size(); ++ch) {
            auto channel = place_field(ch, layout.chanmask, layout.chan_shift);
            auto window = place_field(readout.label(slot), layout.windmask, layout.shift);
            if (!channel || !window)
                return std::unexpected(fmt::format(
                    "a channel or window number does not fit its {} mask", layout.family));
            words.push_back(*channel | *window);
            for (std::uint64_t p = 0; p < readout.samples; ++p) {
                // A channel's samples lie window after window, so with 1024 samples per window,
                // sample 5 of slot 2 is at index 2053.
                auto sample = place_field(readout.adc[ch][slot * readout.samples + p],
                                          layout.datamask, layout.shift);
                if (!sample)
                    return std::unexpected(fmt::format("a sample does not fit the {} {}",
                                                       layout.family, layout.data_mask));
                words.push_back(*sample);
            }
        }
        words.insert(words.end(), layout.words_after_window, 0);
    }
    return event;
}

void add_sequence_words(EncodedEvent& event, std::size_t first, std::size_t available) {
    // Three 12-bit words hold a 32-bit counter with room to spare; every word stays below 0x1000.
    if (event.sequence_at.empty())
        event.sequence_words = std::min<std::size_t>(available, 3);
    // Five available words give three sequence words and two give two. A later place with fewer
    // words than the first call fixed gets no copy, since a partial number could not be read back.
    if (event.sequence_words > 0 && available >= event.sequence_words)
        event.sequence_at.push_back(first);
}

}  // namespace sim
