#include "daq/monitor/monitor.hpp"

#include <numeric>

#include "acq/calibration/stored_pedestals.hpp"
#include "logging/log.hpp"

namespace daq::monitor {

namespace {

using namespace std::chrono_literals;
using logging::Level;

constexpr const char* kTarget = "veskdaq_rs::monitor";

double utc_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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
      histograms_(utc_now()) {
    if (sampler_)
        thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

Monitor::~Monitor() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void Monitor::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        sampler_->wait(100ms);
        process_waiting();
    }
}

void Monitor::process_waiting() {
    follow_output();
    if (!sampler_)
        return;
    for (const SampledEvent& sample : sampler_->take())
        handle(sample);
}

void Monitor::follow_output() {
    std::optional<workers::OutputStart> start = gate_->output_start();
    const std::uint64_t period = start ? start->period : 0;
    if (period == output_period_)
        return;
    output_period_ = period;
    output_.reset();
    {
        std::lock_guard lock(mutex_);
        histograms_.reset(utc_now());
    }
    if (!start)
        return;
    OutputParsing parsing{std::move(*start), std::nullopt, nullptr};
    const acq::Acquisition& acquisition = parsing.start.acquisition;
    if (auto metadata = acquisition.metadata()) {
        if (auto parser = acq::EventParser::for_params(metadata->params))
            parsing.parser = std::move(*parser);
        else
            logging::emit(Level::Warn, kTarget,
                          fmt::format("Live monitoring cannot parse the events of {}: {}",
                                      acquisition.name(), parser.error().display()));
    }
    if (parsing.parser)
        if (auto table = acq::stored_pedestals(acquisition); table && *table)
            parsing.pedestals = std::make_shared<const acq::Pedestals>(std::move(**table));
    output_ = std::move(parsing);
}

std::optional<std::uint64_t> Monitor::number_of(std::uint64_t sequence) const {
    const workers::OutputStart& start = output_->start;
    // A dropped event of this output would shift the numbers of those after it.
    if (sequence < start.first_sequence || events_dropped(*stats_) != start.events_dropped)
        return std::nullopt;
    return start.first_index + (sequence - start.first_sequence);
}

void Monitor::handle(const SampledEvent& sample) {
    {
        std::lock_guard lock(mutex_);
        sampled_ = true;
    }
    // An event no output took, or one cut for the output before, has nothing to parse it with.
    if (!output_ || !output_->parser || !sample.sequence ||
        *sample.sequence < output_->start.first_sequence)
        return;
    auto parsed = output_->parser->parse(sample.bytes);
    if (!parsed)
        return;
    LatestEvent event{number_of(*sample.sequence), sample.cut_at, false,
                      std::move(acq::channel_lists(*parsed))};
    if (output_->pedestals) {
        if (!output_->pedestals->correct(event.lists, output_->parser->params()))
            return;
        event.pedestal_corrected = true;
    }
    std::lock_guard lock(mutex_);
    histograms_.add(event.lists, event.cut_at);
    latest_ = std::move(event);
}

std::expected<LatestEvent, Unavailable> Monitor::latest() const {
    if (!sampler_)
        return std::unexpected(Unavailable::Off);
    std::lock_guard lock(mutex_);
    if (latest_)
        return *latest_;
    return std::unexpected(sampled_ ? Unavailable::NoMetadata : Unavailable::NothingSampled);
}

std::expected<HistogramsSnapshot, Unavailable> Monitor::histograms(const BinSettings& bins) const {
    if (!sampler_)
        return std::unexpected(Unavailable::Off);
    std::lock_guard lock(mutex_);
    return histograms_.snapshot(bins);
}

std::expected<double, Unavailable> Monitor::reset_histograms() {
    if (!sampler_)
        return std::unexpected(Unavailable::Off);
    std::lock_guard lock(mutex_);
    histograms_.reset(utc_now());
    return histograms_.since();
}

}  // namespace daq::monitor
