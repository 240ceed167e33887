/*
 * Keeps the highest sample of each channel of each event and bins these peaks when asked. Adding
 * an event appends its peaks to a queue and drops events from the front once too many peaks are
 * held. A snapshot gathers each channel's amplitudes and times from the queue and turns each set
 * into a histogram, with edges fixed by the request or spanned by the values. The bin settings
 * must have passed problem() first, since the binning does not check them again.
 */
#include "daq/monitor/peak_histograms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace daq::monitor {

namespace {

std::optional<std::string> range_problem(const char* what, std::size_t bins,
                                         std::optional<double> low, std::optional<double> high) {
    if (bins == 0 || bins > kMaxBins)
        return fmt::format("{}_bins must be 1 to {}", what, kMaxBins);
    // Checked before the order of the bounds, so an infinite bound gets the message that fits it.
    for (const auto& bound : {low, high})
        if (bound && !std::isfinite(*bound))
            return fmt::format("{}_min and {}_max must be finite numbers", what, what);
    if (low && high && !(*low < *high))
        return fmt::format("{}_min must be below {}_max", what, what);
    return std::nullopt;
}

// The edges of `bins` equal bins; an open bound is the values' extreme (the range is one wide
// when the values leave it empty, [0, 1] without values).
std::vector<double> edges_for(const std::vector<float>& values, std::size_t bins,
                              std::optional<double> low, std::optional<double> high) {
    // On an empty vector both iterators are the end, so they are read only after the empty check.
    const auto [min, max] = std::minmax_element(values.begin(), values.end());
    double lo = low ? *low : values.empty() ? 0.0 : double(*min);
    double hi = high ? *high : values.empty() ? 1.0 : double(*max);
    // Only an open bound moves. If all values are 5 and both bounds are open, the range is [5, 6];
    // with a given maximum of 3 and a smallest value of 7, it is [2, 3].
    if (!(lo < hi)) {
        if (high)
            lo = hi - 1;
        else
            hi = lo + 1;
    }
    std::vector<double> edges(bins + 1);
    for (std::size_t k = 0; k < bins; ++k)
        edges[k] = lo + (hi - lo) * static_cast<double>(k) / static_cast<double>(bins);
    // Set directly and not computed, so that rounding cannot leave the largest value just outside
    // the range.
    edges[bins] = hi;
    return edges;
}

Histogram histogram_of(const std::vector<float>& values, std::size_t bins,
                       std::optional<double> low, std::optional<double> high) {
    Histogram histogram{edges_for(values, bins, low, high), std::vector<std::uint64_t>(bins)};
    const double lo = histogram.edges.front(), hi = histogram.edges.back();
    const double scale = static_cast<double>(bins) / (hi - lo);
    for (float value : values) {
        // Written as a negation so that NaN, which fails both comparisons, is skipped as well.
        if (!(value >= lo && value <= hi))
            continue;
        // For 4 bins over [0, 2] the scale is 2, so 0.7 gives 1.4 and lands in bin 1. The value 2
        // gives 4, which the next line brings back to bin 3, the last.
        auto k = static_cast<std::size_t>((value - lo) * scale);
        k = std::min(k, bins - 1);
        // The division may land a value on the wrong side of an edge by one bin.
        if (k > 0 && value < histogram.edges[k])
            --k;
        else if (k + 1 < bins && value >= histogram.edges[k + 1])
            ++k;
        ++histogram.counts[k];
    }
    return histogram;
}

}  // namespace

std::optional<std::string> BinSettings::problem() const {
    if (auto problem = range_problem("amplitude", amplitude_bins, amplitude_min, amplitude_max))
        return problem;
    return range_problem("time", time_bins, time_min, time_max);
}

void PeakHistograms::reset(double since) {
    events_.clear();
    kept_ = 0;
    channels_ = 0;
    since_ = since;
}

void PeakHistograms::add(const acq::ChannelLists& event, double cut_at) {
    EventPeaks peaks{cut_at, {}};
    peaks.channels.resize(event.channel_count());
    for (std::size_t c = 0; c < event.channel_count(); ++c) {
        const std::vector<float>& data = event.data[c];
        if (data.empty())
            continue;
        // Among equal highest samples this finds the first, so the peak time is the earliest of
        // them.
        const auto highest = std::max_element(data.begin(), data.end());
        const auto at = static_cast<std::size_t>(highest - data.begin());
        const std::vector<std::uint16_t>& time = event.time[c];
        // A channel with fewer times than samples may have none for its peak; NaN marks that, and
        // the snapshot then counts the amplitude but no time.
        const float when = at < time.size() ? time[at] : std::numeric_limits<float>::quiet_NaN();
        peaks.channels[c] = Peak{*highest, when};
    }
    channels_ = std::max(channels_, peaks.channels.size());
    kept_ += peaks.channels.size();
    events_.push_back(std::move(peaks));
    // Counts channel slots, including those of channels without samples: events of 8 channels fit
    // 262144 times into 2097152. The newest event is kept even if it exceeds the limit alone, so
    // front() is valid after each pop.
    while (kept_ > kMaxKeptPeaks && events_.size() > 1) {
        kept_ -= events_.front().channels.size();
        events_.pop_front();
        since_ = events_.front().cut_at;
    }
}

HistogramsSnapshot PeakHistograms::snapshot(const BinSettings& bins) const {
    HistogramsSnapshot snapshot{events_.size(), since_, {}};
    // Does not shrink when old events are dropped, so a channel that only they had still appears,
    // with all counts zero.
    for (std::size_t c = 0; c < channels_; ++c) {
        std::vector<float> amplitudes, times;
        amplitudes.reserve(events_.size());
        times.reserve(events_.size());
        for (const EventPeaks& event : events_) {
            if (c >= event.channels.size() || !event.channels[c])
                continue;
            amplitudes.push_back(event.channels[c]->amplitude);
            if (!std::isnan(event.channels[c]->time))
                times.push_back(event.channels[c]->time);
        }
        snapshot.channels.push_back(
            {c,
             histogram_of(amplitudes, bins.amplitude_bins, bins.amplitude_min, bins.amplitude_max),
             histogram_of(times, bins.time_bins, bins.time_min, bins.time_max)});
    }
    return snapshot;
}

}  // namespace daq::monitor
