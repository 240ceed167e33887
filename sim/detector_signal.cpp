/*
 * Generates the pedestals and the samples of simulated events. A PedestalTable is filled once and
 * then read by make_readout, which adds noise and a pulse to the pedestal of each cell it reads.
 * All randomness comes from Random objects, so the order of the draws is part of the result:
 * changing it changes the events a seed gives.
 */
#include "sim/detector_signal.hpp"

#include <algorithm>
#include <cmath>

namespace sim {

PedestalTable::PedestalTable(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
                             std::uint64_t seed, const SignalSettings& settings)
    : channels_(channels), windows_(windows), samples_(samples) {
    // The all-ones item number keeps the table's random numbers apart from those of the pool
    // events, which are numbered from 0.
    Random random = Random::for_item(seed, ~std::uint64_t{0});
    values_.resize(channels * windows * samples);
    for (std::uint64_t c = 0; c < channels; ++c) {
        // Each channel has its own level; cells scatter around it.
        const double level = settings.pedestal_mean + settings.pedestal_spread * random.normal();
        // k runs over window * samples + position, the order at() expects. Values are rounded to
        // hundredths, so 512.346 is stored as 512.35.
        for (std::uint64_t k = 0; k < windows * samples; ++k)
            values_[c * windows * samples + k] = static_cast<float>(
                std::round(100.0 * (level + settings.pedestal_spread * random.normal())) / 100.0);
    }
}

double pulse_shape(double t, double tau) {
    if (t <= 0)
        return 0;
    // The peak is 1 at t = tau. With tau = 4, t = 8 gives 2 / e, about 0.74.
    const double x = t / tau;
    return x * std::exp(1.0 - x);
}

Readout make_readout(const PedestalTable& pedestals, std::uint64_t channels, std::uint64_t windows,
                     Random& random, const SignalSettings& settings) {
    Readout readout;
    readout.ring = pedestals.windows();
    readout.samples = pedestals.samples();
    readout.windows = windows;
    readout.first_window = random.below(readout.ring);
    const std::uint64_t length = windows * readout.samples;
    // The pulse starts in the first three quarters of the readout, so its peak is recorded.
    const std::uint64_t start = length / 8 + random.below(std::max<std::uint64_t>(length / 2, 1));
    readout.adc.assign(channels, std::vector<std::uint16_t>(length));
    readout.pulses.resize(channels);
    for (std::uint64_t c = 0; c < channels; ++c) {
        Pulse& pulse = readout.pulses[c];
        pulse.start = start;
        pulse.amplitude = settings.min_amplitude +
                          (settings.max_amplitude - settings.min_amplitude) * random.uniform();
        for (std::uint64_t j = 0; j < length; ++j) {
            // The label wraps at the end of the ring, so the pedestal is that of the window
            // actually read.
            const std::uint64_t window = readout.label(j / readout.samples);
            const double value =
                pedestals.at(c, window, j % readout.samples) +
                settings.noise_sigma * random.normal() +
                pulse.amplitude * pulse_shape(double(j) - double(start), settings.pulse_tau);
            // Clamped before the cast, because converting a negative or too large double to an
            // integer is undefined.
            readout.adc[c][j] = static_cast<std::uint16_t>(
                std::clamp(std::round(value), 0.0, double(settings.adc_max)));
        }
    }
    return readout;
}

}  // namespace sim
