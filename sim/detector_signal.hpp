// What the simulated digitiser records: a pedestal for every sample cell, noise, and a pulse at
// a random time.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/random.hpp"

namespace sim {

struct SignalSettings {
    double pedestal_mean = 500.0;   // ADC counts
    double pedestal_spread = 40.0;  // cell-to-cell standard deviation
    double noise_sigma = 3.0;       // per sample
    double min_amplitude = 200.0;   // pulse peak heights are uniform in [min, max]
    double max_amplitude = 1500.0;
    double pulse_tau = 4.0;          // samples from the start of a pulse to its peak
    std::uint16_t adc_max = 0x0FFF;  // a 12-bit digitiser
};

// Pedestals indexed [channel][window][sample position], for every window of the ring.
class PedestalTable {
  public:
    PedestalTable(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
                  std::uint64_t seed, const SignalSettings& settings);

    float at(std::uint64_t channel, std::uint64_t window, std::uint64_t position) const {
        return values_[(channel * windows_ + window) * samples_ + position];
    }
    std::uint64_t channels() const { return channels_; }
    std::uint64_t windows() const { return windows_; }
    std::uint64_t samples() const { return samples_; }

  private:
    std::uint64_t channels_, windows_, samples_;
    std::vector<float> values_;
};

// One channel's pulse: the sample (counted from the start of the readout) where it starts and
// its peak height above the pedestal.
struct Pulse {
    std::uint64_t start = 0;
    double amplitude = 0;
};

// Height of a pulse of unit peak `t` samples after its start (zero before it).
double pulse_shape(double t, double tau);

// The samples of one event: the same consecutive windows of the ring for every channel.
struct Readout {
    std::uint64_t first_window = 0;  // label of the first window read
    std::uint64_t windows = 0;       // windows read per channel
    std::uint64_t ring = 0;          // windows in the ring; labels wrap to 0 after ring - 1
    std::uint64_t samples = 0;       // per window
    std::vector<std::vector<std::uint16_t>> adc;  // [channel][slot * samples + position]
    std::vector<Pulse> pulses;                    // [channel]

    std::uint16_t label(std::uint64_t slot) const {
        return static_cast<std::uint16_t>((first_window + slot) % ring);
    }
};

// A readout of `windows` windows starting at a random place on the ring, with one pulse per
// channel at a common random time.
Readout make_readout(const PedestalTable& pedestals, std::uint64_t channels, std::uint64_t windows,
                     Random& random, const SignalSettings& settings);

}  // namespace sim
