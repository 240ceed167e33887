// How each board family lays out a readout as 16-bit words: the inverse of its parser, built
// from the same ParamsCache that the parser derives from Params.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "acq/storage/metadata.hpp"
#include "sim/detector_signal.hpp"

namespace sim {

struct EncodedEvent {
    std::vector<std::uint16_t> words;
    // Where the event's sequence number is written: at each of these word offsets,
    // `sequence_words` words of 12 bits each, most significant first.
    std::vector<std::size_t> sequence_at;
    std::size_t sequence_words = 0;
    // Words at the end of the event that the parser never reads; the stop word goes there.
    std::size_t free_tail_words = 0;
    // Words inside the event that hold the family's own package stop word, which must then be
    // the event stop word (falunv1: the server glues the packages into events).
    std::vector<std::size_t> stop_word_at;
};

using Encoded = std::expected<EncodedEvent, std::string>;

// One function per family; the readout holds `params.channels` channels.
Encoded encode_kelvicv3(const acq::Params& params, const Readout& readout);
Encoded encode_tavikv3(const acq::Params& params, const Readout& readout);
Encoded encode_gorvanv1(const acq::Params& params, const Readout& readout);
Encoded encode_peloroc(const acq::Params& params, const Readout& readout);
Encoded encode_falunv1(const acq::Params& params, const Readout& readout);

// The encoder of a board model key, or nullopt when the simulator has none for it.
using Encoder = Encoded (*)(const acq::Params&, const Readout&);
std::optional<Encoder> encoder_for_model(const std::string& model);

// A word whose field (word AND mask) >> shift reads `value` back, or nullopt when the value
// does not fit the field. The shift counts modulo 16, as in the parsers.
std::optional<std::uint16_t> place_field(std::uint64_t value, std::uint16_t mask,
                                         std::uint64_t shift);

// The layout of a family whose events are event headers followed by window blocks, each a
// header word (channel and window number) and the samples: kelvicv3 and tavikv3.
struct WindowBlockLayout {
    const char* family;     // for the error texts
    const char* data_mask;  // the name of the family's sample mask setting
    std::uint16_t chanmask, chan_shift, windmask, datamask;
    unsigned shift;                      // n_last_bits: the shift of window numbers and samples
    std::uint64_t event_headers;         // zero words that carry the sequence number
    std::size_t words_after_window = 0;  // zero words after each window's blocks
};

// The event headers, then the readout's windows in reading order, each as one block per
// channel, channels ascending, followed by `words_after_window` zero words. The caller adds the
// footer.
Encoded window_block_event(const Readout& readout, const WindowBlockLayout& layout);

// Places a copy of the sequence number at word `first`, in up to three of the `available` words
// (the first call fixes how many).
void add_sequence_words(EncodedEvent& event, std::size_t first, std::size_t available);

}  // namespace sim
