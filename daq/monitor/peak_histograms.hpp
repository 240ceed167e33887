// Per-channel distributions of the sampled events' peaks: the peak amplitude (the largest
// sample, pedestal-corrected when the output has pedestals) and the peak time (the time the
// reader gives that sample). The peaks themselves are kept, so a client chooses the bins when it
// asks; they are bounded by kMaxKeptPeaks channel peaks, beyond which the oldest events' peaks
// are let go and `since` moves to the oldest kept.
// Not thread-safe: the monitor guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "acq/parsing/event.hpp"

namespace daq::monitor {

// Some 24 MB of peaks: at 10 events a second of 8 channels, seven hours.
inline constexpr std::size_t kMaxKeptPeaks = std::size_t{1} << 21;
inline constexpr std::size_t kMaxBins = 10000;
inline constexpr std::size_t kDefaultBins = 100;

// The bins a client asks for; a range left open spans the peaks kept.
struct BinSettings {
    std::size_t amplitude_bins = kDefaultBins;
    std::optional<double> amplitude_min, amplitude_max;
    std::size_t time_bins = kDefaultBins;
    std::optional<double> time_min, time_max;

    // Why the settings cannot give bins (counts of 1 to kMaxBins, finite ranges with the
    // minimum below the maximum), or nullopt.
    std::optional<std::string> problem() const;
};

// Bin k counts the values in [edges[k], edges[k + 1]), the last bin its upper edge too; values
// outside the edges are not counted.
struct Histogram {
    std::vector<double> edges;
    std::vector<std::uint64_t> counts;
};

struct ChannelHistograms {
    std::size_t channel = 0;
    Histogram amplitude;
    Histogram peak_time;
};

struct HistogramsSnapshot {
    std::uint64_t events = 0;
    double since = 0;  // UTC unix seconds
    std::vector<ChannelHistograms> channels;
};

class PeakHistograms {
  public:
    explicit PeakHistograms(double since) : since_(since) {}

    // Forgets every peak; counting starts again at `since`.
    void reset(double since);
    // Adds the peaks of a parsed (and corrected) event cut at `cut_at`.
    void add(const acq::ChannelLists& event, double cut_at);
    // Bins the peaks kept; `bins` must have no problem().
    HistogramsSnapshot snapshot(const BinSettings& bins) const;
    double since() const { return since_; }

  private:
    struct Peak {
        float amplitude;
        float time;
    };
    struct EventPeaks {
        double cut_at;
        std::vector<std::optional<Peak>> channels;  // none for a channel without samples
    };

    std::deque<EventPeaks> events_;
    std::size_t kept_ = 0;      // channel peaks in events_
    std::size_t channels_ = 0;  // the most any event had
    double since_;
};

}  // namespace daq::monitor
