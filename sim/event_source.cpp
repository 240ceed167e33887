/*
 * Builds a pool of encoded events once and then serves any event number from it.
 * EventSource::create checks the settings, makes a readout per pool event, has the family's
 * encoder lay it out as words, adds the stop words and parses the result back. Pool bytes keep
 * zeros where the sequence number goes; write_event copies a pool event and fills the number in,
 * and sequence_of reads it back. The pool and the readouts share one index, so they must grow
 * together.
 */
#include "sim/event_source.hpp"

#include <algorithm>
#include <cstring>

#include "acq/calibration/pedestals.hpp"
#include "acq/parsing/dispatch.hpp"
#include "sim/stop_words.hpp"

namespace sim {
namespace {

// A sample takes two bytes in its readout and two in the pool: 2^26 * 4 bytes is 256 MB.
constexpr std::uint64_t kMaxPoolSamples = std::uint64_t{1} << 26;  // some 256 MB with the events

// Words go out high byte first: 0x0ABC becomes 0A BC.
std::vector<std::uint8_t> to_bytes(const std::vector<std::uint16_t>& words) {
    std::vector<std::uint8_t> bytes(words.size() * 2);
    for (std::size_t k = 0; k < words.size(); ++k) {
        bytes[2 * k] = static_cast<std::uint8_t>(words[k] >> 8);
        bytes[2 * k + 1] = static_cast<std::uint8_t>(words[k]);
    }
    return bytes;
}

// The parser must give back exactly the labels and samples the event was built from.
std::optional<std::string> parse_mismatch(const acq::EventParser& parser,
                                          std::span<const std::uint8_t> bytes,
                                          const Readout& readout) {
    auto parsed = parser.parse(bytes);
    if (!parsed)
        return "the parser rejects a simulated event: " + std::string(parsed.error().display());
    const acq::ChannelLists& lists = acq::channel_lists(*parsed);
    // Checked before the loop, which indexes the parser's lists by the readout's channels.
    if (lists.channel_count() != readout.adc.size())
        return std::string("the parser finds another channel count in a simulated event");
    for (std::size_t c = 0; c < readout.adc.size(); ++c) {
        std::vector<std::uint16_t> labels;
        for (std::uint64_t slot = 0; slot < readout.windows; ++slot)
            labels.push_back(readout.label(slot));
        // A float holds every 16-bit integer exactly, so comparing for equality is sound.
        const std::vector<float> data(readout.adc[c].begin(), readout.adc[c].end());
        if (lists.window_labels[c] != labels || lists.data[c] != data)
            return "the parser reads channel " + std::to_string(c) +
                   " of a simulated event differently from how it was built";
    }
    return std::nullopt;
}

// Why these settings cannot give a bounded pool of cleanly cut events, or nullopt.
std::optional<std::string> settings_problem(const acq::Params& params, const SourceConfig& config) {
    // These limits come first because the products below rely on them: 256 * 65536 * 4096 is 2^36,
    // far from overflowing 64 bits, and no divisor can be zero.
    if (params.channels == 0 || params.windows == 0 || params.samples == 0 ||
        params.channels > 256 || params.windows > 65536 || params.samples > 4096)
        return "channels, windows and samples must be 1-256, 1-65536, 1-4096";
    if (config.pool_size == 0 || config.windows_read == 0 || config.windows_read > params.windows)
        return "the pool and the windows read must be 1 or more, windows at most";
    // Memory stays bounded whatever the settings: the pedestal table as large as a reader
    // accepts, and at most kMaxPoolSamples samples in the pool.
    const std::uint64_t samples_per_event = params.channels * config.windows_read * params.samples;
    // The pool limit is a division because pool_size has no upper bound yet and a product could
    // overflow. With 16 channels, 4 windows and 32 samples an event has 2048 samples, so up to
    // 32768 events pass.
    if (params.channels * params.windows * params.samples > acq::Pedestals::kMaxValues ||
        config.pool_size > kMaxPoolSamples / samples_per_event)
        return "the pedestal table or the pool of events would be too large";
    return stop_word_problem(config.event_stop_word, config.answer_stop_word);
}

// The event's bytes with the event stop word at its end and where the family's packages end.
std::expected<std::vector<std::uint8_t>, std::string> with_stop_words(
    EncodedEvent encoded, const std::vector<std::uint8_t>& stop, const std::string& model) {
    // A longer stop word would overwrite words the parser reads. One free word leaves room for 2
    // bytes.
    if (encoded.free_tail_words * 2 < stop.size())
        return std::unexpected(model + " events end in at most " +
                               std::to_string(encoded.free_tail_words * 2) +
                               " bytes of stop word with these settings");
    auto& words = encoded.words;
    // The size is tested first, so stop[1] isn't read from a shorter stop word. Zeroing the word
    // keeps the limit check below from rejecting the stop word itself.
    for (std::size_t at : encoded.stop_word_at) {
        if (stop.size() != 2 || words[at] != ((stop[0] << 8) | stop[1]))
            return std::unexpected(model +
                                   " packages end in the stop_word setting, which must be the "
                                   "event stop word");
        words[at] = 0;  // checked; written back with the event stop word below
    }
    if (std::any_of(words.begin(), words.end(), [](auto w) { return w >= kBodyWordLimit; }))
        return std::unexpected(std::string(
            "these settings put words of 0x2000 or more into an event, where a stop word could "
            "occur"));
    std::vector<std::uint8_t> bytes = to_bytes(words);
    for (std::size_t at : encoded.stop_word_at)
        std::copy(stop.begin(), stop.end(), bytes.begin() + 2 * at);
    // When the last package ends the event, this writes the same two bytes again; other families
    // get their only stop word here.
    std::copy(stop.begin(), stop.end(), bytes.end() - stop.size());
    return bytes;
}

}  // namespace

std::expected<EventSource, std::string> EventSource::create(const SourceConfig& config) {
    auto metadata = acq::Metadata::from_yaml(config.metadata);
    if (!metadata)
        return std::unexpected("the metadata does not parse: " +
                               std::string(metadata.error().display()));
    const acq::Params& params = metadata->params;
    auto encode = encoder_for_model(params.model);
    if (!encode)
        return std::unexpected("no simulated events for board model '" + params.model + "'");
    // Must come before the PedestalTable is constructed, since that allocates whatever size the
    // settings ask for.
    if (auto problem = settings_problem(params, config))
        return std::unexpected(*problem);
    auto parser = acq::EventParser::for_params(params);
    if (!parser)
        return std::unexpected("the settings do not describe events: " +
                               std::string(parser.error().display()));

    EventSource source(params, PedestalTable(params.channels, params.windows, params.samples,
                                             config.seed, config.signal));
    const auto& stop = config.event_stop_word;
    for (std::uint64_t i = 0; i < config.pool_size; ++i) {
        // Each event has its own random numbers, drawn from the seed and i alone, so event i stays
        // the same when the pool size changes.
        Random random = Random::for_item(config.seed, i);
        Readout readout = make_readout(source.pedestals_, params.channels, config.windows_read,
                                       random, config.signal);
        auto encoded = (*encode)(params, readout);
        if (!encoded)
            return std::unexpected(encoded.error());
        // Copied out now because encoded is moved from two lines below.
        const std::vector<std::size_t> sequence_at = encoded->sequence_at;
        const std::size_t sequence_words = encoded->sequence_words;
        auto stopped = with_stop_words(std::move(*encoded), stop, params.model);
        if (!stopped)
            return std::unexpected(stopped.error());
        const std::vector<std::uint8_t>& bytes = *stopped;
        // The first event fixes the size and the sequence positions that write_event uses for the
        // whole pool.
        if (i == 0) {
            source.event_size_ = bytes.size();
            source.sequence_at_ = sequence_at;
            source.sequence_words_ = sequence_words;
            source.pool_.reserve(bytes.size() * config.pool_size);
        } else if (bytes.size() != source.event_size_) {
            return std::unexpected("simulated events of one source must have one size");
        }
        source.pool_.insert(source.pool_.end(), bytes.begin(), bytes.end());
        // Must precede event(i), which takes i modulo the number of readouts: with i = 5 there are
        // now 6, giving slot 5. Before the first push the modulus would be zero.
        source.readouts_.push_back(std::move(readout));
        // Checked with the sequence number in place, as the event is sent.
        const std::vector<std::uint8_t> sent = source.event(i);
        if (auto mismatch = parse_mismatch(*parser, sent, source.readouts_.back()))
            return std::unexpected(*mismatch);
    }
    return source;
}

// The caller provides event_size() writable bytes at out.
void EventSource::write_event(std::uint64_t n, std::uint8_t* out) const {
    const std::uint64_t slot = n % readouts_.size();
    std::memcpy(out, pool_.data() + slot * event_size_, event_size_);
    for (std::size_t at : sequence_at_) {
        for (std::size_t k = 0; k < sequence_words_; ++k) {
            // The number is split into 12-bit parts, highest first. With two words, n = 0x12345 is
            // written as 0x0012 and 0x0345; higher bits are dropped.
            const unsigned shift = static_cast<unsigned>(12 * (sequence_words_ - 1 - k));
            const auto word = static_cast<std::uint16_t>((n >> shift) & 0x0FFF);
            out[2 * (at + k)] = static_cast<std::uint8_t>(word >> 8);
            out[2 * (at + k) + 1] = static_cast<std::uint8_t>(word);
        }
    }
}

std::vector<std::uint8_t> EventSource::event(std::uint64_t n) const {
    std::vector<std::uint8_t> bytes(event_size_);
    write_event(n, bytes.data());
    return bytes;
}

// The length check keeps the reads below in range. Only the first copy of the number is read; the
// other copies and the stop word aren't compared.
std::optional<std::uint64_t> EventSource::sequence_of(std::span<const std::uint8_t> event) const {
    if (event.size() != event_size_ || sequence_at_.empty())
        return std::nullopt;
    std::uint64_t n = 0;
    const std::size_t at = sequence_at_.front();
    // Reverses write_event: 0x0012 and 0x0345 give 0x12345 again.
    for (std::size_t k = 0; k < sequence_words_; ++k)
        n = (n << 12) | (((event[2 * (at + k)] << 8) | event[2 * (at + k) + 1]) & 0x0FFF);
    return n;
}

// One word counts modulo 4096, so event 4097 carries 1; two words count modulo 2^24.
std::uint64_t EventSource::sequence_modulus() const {
    return sequence_at_.empty() ? 0 : std::uint64_t{1} << (12 * sequence_words_);
}

}  // namespace sim
