// The simulated board's events: a pool of distinct events of a real board family, built from
// the acquisition's metadata, each checked with the family's parser when the pool is made.
// Event n is pool event n % pool size with the sequence number n written into it, so any event
// can be regenerated from the seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "acq/storage/metadata.hpp"
#include "sim/detector_signal.hpp"
#include "sim/layouts/layout.hpp"

namespace sim {

struct SourceConfig {
    std::string metadata;  // metadata.yml text; its params choose the family and its settings
    std::vector<std::uint8_t> event_stop_word;
    std::vector<std::uint8_t> answer_stop_word;
    std::uint64_t seed = 0;
    std::uint64_t pool_size = 1024;
    std::uint64_t windows_read = 4;  // windows per channel in each event
    SignalSettings signal;
};

class EventSource {
  public:
    // Fails with a message when the settings cannot describe an event, when the stop words could
    // occur inside an event, or when the parser reads a pool event differently from how it was
    // built.
    static std::expected<EventSource, std::string> create(const SourceConfig& config);

    const acq::Params& params() const { return params_; }
    const PedestalTable& pedestals() const { return pedestals_; }
    std::size_t event_size() const { return event_size_; }
    std::uint64_t pool_size() const { return readouts_.size(); }

    // Writes event n (event_size() bytes, ending in the event stop word) to `out`.
    void write_event(std::uint64_t n, std::uint8_t* out) const;
    std::vector<std::uint8_t> event(std::uint64_t n) const;

    // The samples and pulses of event n.
    const Readout& readout(std::uint64_t n) const { return readouts_[n % readouts_.size()]; }

    // The sequence number written into an event of this source, modulo sequence_modulus();
    // nullopt for bytes of another length, or when the family has no room for one.
    std::optional<std::uint64_t> sequence_of(std::span<const std::uint8_t> event) const;
    std::uint64_t sequence_modulus() const;

  private:
    EventSource(acq::Params params, PedestalTable pedestals)
        : params_(std::move(params)), pedestals_(std::move(pedestals)) {}

    acq::Params params_;
    PedestalTable pedestals_;
    std::vector<Readout> readouts_;
    std::vector<std::uint8_t> pool_;  // pool events back to back, sequence words zero
    std::size_t event_size_ = 0;
    std::vector<std::size_t> sequence_at_;  // word offsets
    std::size_t sequence_words_ = 0;
};

}  // namespace sim
