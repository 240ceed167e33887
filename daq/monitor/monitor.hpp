// Live monitoring of the recording: the monitor's own thread takes the events the package worker
// sampled (event_sampler.hpp), parses them with the family parsers of the current output
// acquisition's metadata, subtracts its pedestals when it has any, and keeps the latest event
// and the peak histograms (peak_histograms.hpp) of the events sampled since the output was
// chosen or the histograms were reset. None of this runs on the recording path.
// Thread-safe: the endpoints read it from any thread while its thread writes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "acq/calibration/pedestals.hpp"
#include "acq/parsing/dispatch.hpp"
#include "daq/monitor/event_sampler.hpp"
#include "daq/monitor/monitor_settings.hpp"
#include "daq/monitor/peak_histograms.hpp"
#include "daq/workers/events_gate.hpp"
#include "daq/workers/pipeline_stats.hpp"

namespace daq::monitor {

// Why there is no latest event.
enum class Unavailable {
    Off,             // monitoring is turned off
    NothingSampled,  // no event has been sampled yet
    NoMetadata,      // events were sampled, but no output acquisition has metadata to parse them
};

// The latest parsed event, as GET /monitor/event answers it.
struct LatestEvent {
    // In the current output acquisition; none when it is not there or its place is not certain.
    std::optional<std::uint64_t> number;
    double cut_at = 0;
    bool pedestal_corrected = false;
    // Shared with the monitor, so that an answer copies no samples.
    std::shared_ptr<const acq::ChannelLists> lists;
};

class Monitor {
  public:
    // Starts the monitor's thread when `settings` has monitoring on.
    Monitor(MonitorSettings settings, workers::SharedEventsGate gate,
            workers::SharedPipelineStats stats);
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    const MonitorSettings& settings() const { return settings_; }
    // What the package worker offers its events to; null with monitoring off.
    const std::shared_ptr<EventSampler>& sampler() const { return sampler_; }

    std::expected<LatestEvent, Unavailable> latest() const;
    // Unavailable::Off with monitoring off; `bins` must have no problem().
    std::expected<HistogramsSnapshot, Unavailable> histograms(const BinSettings& bins) const;
    // Forgets the peaks counted so far; the time counting starts again (UTC unix seconds), or
    // Unavailable::Off.
    std::expected<double, Unavailable> reset_histograms();

  private:
    // What parsing needs of the output acquisition, loaded when the output changes.
    struct OutputParsing {
        workers::OutputStart start;
        std::optional<acq::EventParser> parser;  // none: no usable metadata
        std::shared_ptr<const acq::Pedestals> pedestals;
        // Pedestals may be sent after the output was chosen: while there are none, looked for
        // again from this time on.
        std::chrono::steady_clock::time_point next_pedestals_look{};
        bool parse_failure_logged = false;
    };

    void run(std::stop_token stop);
    // Takes and handles the samples waiting now.
    void process_waiting();
    // Follows the output the gate names; a new one resets the histograms.
    void follow_output();
    void look_for_pedestals(OutputParsing& parsing);
    void handle(const SampledEvent& sample);
    // The number of the event handed on as `sequence` in the current output, when it is there
    // and its place is certain.
    std::optional<std::uint64_t> number_of(std::uint64_t sequence) const;

    const MonitorSettings settings_;
    const workers::SharedEventsGate gate_;
    const workers::SharedPipelineStats stats_;
    const std::shared_ptr<EventSampler> sampler_;

    // The thread's own: which output it parses for.
    std::optional<OutputParsing> output_;
    std::uint64_t output_period_ = 0;

    mutable std::mutex mutex_;  // guards what the endpoints read
    bool sampled_ = false;
    std::optional<LatestEvent> latest_;  // its number is filled in when asked for
    std::uint64_t latest_sequence_ = 0;
    PeakHistograms histograms_;

    std::jthread thread_;  // last: it ends before the rest goes
};

}  // namespace daq::monitor
