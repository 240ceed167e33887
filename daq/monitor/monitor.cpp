/*
 * Runs the monitor's thread and answers the readers' questions about what it found. Each round
 * takes the waiting samples, brings the parsing state in line with the current output, then
 * parses, corrects and records each sample. The parsing state belongs to the thread alone and
 * needs no lock; the latest event and the histograms are shared with the readers under the mutex.
 * With monitoring off there is neither sampler nor thread, and the readers get Unavailable::Off.
 */
#include "daq/monitor/monitor.hpp"

#include <numeric>
#include <utility>

#include "acq/calibration/stored_pedestals.hpp"
#include "logging/debug_form.hpp"
#include "logging/log.hpp"

namespace daq::monitor {

namespace {

using namespace std::chrono_literals;
using logging::Level;

constexpr const char* kTarget = "veskdaq_rs::monitor";

std::uint64_t events_dropped(const workers::PipelineStats& stats) {
    const workers::PipelineCounts counts = stats.snapshot();
    return std::accumulate(counts.events_dropped.begin(), counts.events_dropped.end(),
                           std::uint64_t{0});
}

}  // namespace

Monitor::Monitor(MonitorSettings settings, workers::SharedEventsGate gate,
                 workers::SharedPipelineStats stats)
    : settings_(settings),
      gate_(std::move(gate)),
      stats_(std::move(stats)),
      sampler_(settings.enabled ? std::make_shared<EventSampler>(settings) : nullptr),
      histograms_(utc_seconds_now()) {
    // Started in the body, when every member the thread uses has been constructed.
    if (sampler_)
        thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

Monitor::~Monitor() {
    if (thread_.joinable()) {
        // The sampler's wait does not watch the stop token, so the join can take up to the 100 ms
        // timeout plus the round in progress.
        thread_.request_stop();
        thread_.join();
    }
}

void Monitor::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        // The timeout also lets the output be followed, and its pedestals looked for, while no
        // samples arrive.
        sampler_->wait(100ms);
        process_waiting();
    }
}

void Monitor::process_waiting() {
    // Taken before the output is looked at: a sample cut for a newer output than the one
    // followed is never parsed with the older one's metadata.
    std::vector<SampledEvent> samples = sampler_->take();
    follow_output();
    for (const SampledEvent& sample : samples)
        handle(sample);
}

void Monitor::follow_output() {
    std::optional<workers::OutputStart> start = gate_->output_start();
    // Period 0 stands for no output, which is also the value output_period_ starts with.
    const std::uint64_t period = start ? start->period : 0;
    if (period == output_period_) {
        if (output_ && output_->parser && !output_->pedestals)
            look_for_pedestals(*output_);
        return;
    }
    output_period_ = period;
    output_.reset();
    // Without an output (cleared, or while it changes) the histograms of the last one stay.
    if (!start)
        return;
    {
        // Only the histograms need the lock here; output_ is touched by this thread alone. The
        // latest event is left in place until a sample of the new output replaces it.
        std::lock_guard lock(mutex_);
        histograms_.reset(utc_seconds_now());
    }
    OutputParsing parsing{std::move(*start), std::nullopt, nullptr};
    const acq::Acquisition& acquisition = parsing.start.acquisition;
    // Without metadata, or with metadata no parser accepts, the output is still stored but has no
    // parser. Its samples are then passed over, and since the period now matches, the metadata is
    // not read again for this output.
    if (auto metadata = acquisition.metadata()) {
        if (auto parser = acq::EventParser::for_params(metadata->params))
            parsing.parser = std::move(*parser);
        else
            logging::emit(
                Level::Warn, kTarget,
                fmt::format("Live monitoring cannot parse the events of {}: {}",
                            logging::debug_quote(acquisition.name()), parser.error().display()));
    }
    if (parsing.parser)
        look_for_pedestals(parsing);
    output_ = std::move(parsing);
}

void Monitor::look_for_pedestals(OutputParsing& parsing) {
    const auto now = std::chrono::steady_clock::now();
    if (now < parsing.next_pedestals_look)
        return;
    // Set before the look, so that a failed or empty one also waits a second before the next.
    parsing.next_pedestals_look = now + 1s;
    if (auto table = acq::stored_pedestals(parsing.start.acquisition); table && *table)
        parsing.pedestals = std::make_shared<const acq::Pedestals>(std::move(**table));
}

// Maps a sequence to an event number by its distance from the output's first event: with
// first_sequence 500 and first_index 20, sequence 503 is event 23. This holds only while nothing
// was dropped, hence the comparison of the drop total with the one noted at the output's start.
std::optional<std::uint64_t> Monitor::number_of(std::uint64_t sequence) const {
    const std::optional<workers::OutputStart> start = gate_->output_start();
    // Not in the current output; or a dropped event of it would shift the numbers after it.
    if (!start || sequence < start->first_sequence ||
        events_dropped(*stats_) != start->events_dropped)
        return std::nullopt;
    return start->first_index + (sequence - start->first_sequence);
}

void Monitor::handle(const SampledEvent& sample) {
    {
        std::lock_guard lock(mutex_);
        // Set before any check can return, so that latest can tell samples that could not be
        // parsed from no samples at all.
        sampled_ = true;
    }
    // An event no output took, or one cut for the output before, has nothing to parse it with.
    if (!output_ || !output_->parser || !sample.sequence ||
        *sample.sequence < output_->start.first_sequence)
        return;
    auto parsed = output_->parser->parse(sample.bytes);
    if (!parsed) {
        // Logs the first failure only; the flag lives in output_, so a new output may log once
        // again.
        if (!std::exchange(output_->parse_failure_logged, true))
            logging::emit(Level::Warn, kTarget,
                          fmt::format("Live monitoring could not parse a sampled event of {}: {}",
                                      logging::debug_quote(output_->start.acquisition.name()),
                                      parsed.error().display()));
        return;
    }
    auto lists = std::make_shared<acq::ChannelLists>(std::move(acq::channel_lists(*parsed)));
    const bool corrected = output_->pedestals != nullptr;
    // An event that cannot be corrected is left out, so that raw amplitudes do not mix with
    // corrected ones.
    if (corrected && !output_->pedestals->correct(*lists, output_->parser->params()))
        return;
    LatestEvent event{std::nullopt, sample.cut_at, corrected, std::move(lists)};
    // Locked only now, with parsing and correction done, so readers wait just for the bookkeeping.
    // The event and its sequence change under one lock and so stay a pair.
    std::lock_guard lock(mutex_);
    histograms_.add(*event.lists, event.cut_at);
    latest_ = std::move(event);
    latest_sequence_ = *sample.sequence;
}

std::expected<LatestEvent, Unavailable> Monitor::latest() const {
    if (!sampler_)
        return std::unexpected(Unavailable::Off);
    std::optional<LatestEvent> latest;
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        if (!latest_)
            return std::unexpected(sampled_ ? Unavailable::NoMetadata
                                            : Unavailable::NothingSampled);
        latest = latest_;
        sequence = latest_sequence_;
    }
    // Worked out at each request, after the lock is released: the output may have changed since
    // the event was stored, and the number is then none.
    latest->number = number_of(sequence);
    return std::move(*latest);
}

std::expected<HistogramsSnapshot, Unavailable> Monitor::histograms(const BinSettings& bins) const {
    if (!sampler_)
        return std::unexpected(Unavailable::Off);
    // The binning itself runs under the lock, so the monitor's thread cannot record an event until
    // the snapshot is done.
    std::lock_guard lock(mutex_);
    return histograms_.snapshot(bins);
}

std::expected<double, Unavailable> Monitor::reset_histograms() {
    if (!sampler_)
        return std::unexpected(Unavailable::Off);
    std::lock_guard lock(mutex_);
    histograms_.reset(utc_seconds_now());
    return histograms_.since();
}

}  // namespace daq::monitor
