// Kelvicv3: event headers, then per window one block per channel (header word with channel and
// window number, then the samples) and the window header words, then the footer words.
#include "acq/parsing/kelvicv3.hpp"

#include "sim/layouts/layout.hpp"

namespace sim {

Encoded encode_kelvicv3(const acq::Params& params, const Readout& readout) {
    const auto cache = acq::kelvicv3::ParamsCache::from(params);
    if (cache.invalid)
        return std::unexpected("the kelvicv3 settings are invalid");
    if (cache.n_channel_headers != 1)
        return std::unexpected("kelvicv3 events need n_channel_headers 1");
    // The parser infers channels and windows from the length, counting 4 header and footer words.
    if (cache.n_event_headers + cache.n_footer_words != 5)
        return std::unexpected("kelvicv3 events need n_event_headers + n_footer_words = 5");
    if (readout.windows == 0 || readout.windows >= params.windows)
        return std::unexpected("kelvicv3 events hold 1 to windows - 1 windows");
    auto event = window_block_event(
        readout, {"kelvicv3", "datamask", cache.chanmask, cache.chan_shift, cache.windmask,
                  cache.datamask, static_cast<unsigned>(cache.n_last_bits & 15),
                  cache.n_event_headers, cache.n_window_headers});
    if (!event)
        return event;
    if (cache.n_footer_words == 0)
        return std::unexpected("kelvicv3 events need at least one footer word");
    event->words.insert(event->words.end(), cache.n_footer_words - 1, 0);
    // The last window's header words and the footer words are never read.
    event->free_tail_words = cache.n_window_headers + cache.n_footer_words - 1;
    return event;
}

}  // namespace sim
