// Tavikv3 (and pelorv2): event headers, then one block per window and channel (header word with
// channel and window number, then the samples), windows in reading order and the channels of a
// window ascending, then the footer words.
#include "acq/parsing/tavikv3.hpp"

#include "sim/layouts/layout.hpp"

namespace sim {

Encoded encode_tavikv3(const acq::Params& params, const Readout& readout) {
    const auto cache = acq::tavikv3::ParamsCache::from(params);
    if (cache.invalid)
        return std::unexpected("the tavikv3 settings are invalid");
    if (cache.n_window_headers != 1)
        return std::unexpected("tavikv3 events need n_window_headers 1");
    if (cache.n_footers != 2)
        return std::unexpected("tavikv3 events need n_footers 2");
    auto event = window_block_event(
        readout,
        {"tavikv3", "databitmask", cache.chanmask, cache.chan_shift, cache.windmask,
         cache.databitmask, static_cast<unsigned>(cache.n_last_bits & 15), cache.n_event_headers});
    if (!event)
        return event;
    event->words.insert(event->words.end(), cache.n_footers - 1, 0);
    event->free_tail_words = cache.n_footers - 1;
    return event;
}

}  // namespace sim
