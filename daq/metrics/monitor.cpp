/*
 * Runs the sampling loop that ties the history, the alarm rules and the webhook together. On each
 * round the thread compares the counters with the previous snapshot, stores the sample, lets the
 * rules judge it and reports what changed. The steady clock sets the schedule and measures
 * intervals, while the wall clock only stamps samples. The mutex guards the rules and the stop
 * flag; the history and the webhook lock for themselves. `start` must be called once before
 * anything is sampled, and the destructor ends the thread.
 */
#include "daq/metrics/monitor.hpp"

#include <sys/statvfs.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "logging/log.hpp"

namespace daq::metrics {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "veskdaq_rs::metrics::alarms";

double utc_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Bytes an unprivileged writer may still use on the file system of the held root.
std::optional<std::uint64_t> free_bytes(const acq::AcquisitionRoot& root) {
    auto handle = root.handle();
    if (!handle)
        return std::nullopt;
    struct statvfs figures {};
    if (::fstatvfs(handle->fd(), &figures) != 0)
        return std::nullopt;
    // `f_bavail` counts blocks of `f_frsize` bytes: 1000 blocks of 4096 are 4,096,000 bytes. The
    // cast comes first so that the product is computed in 64 bits.
    return static_cast<std::uint64_t>(figures.f_bavail) * figures.f_frsize;
}

std::string webhook_body(const AlarmStatus& change, const std::string& server) {
    boost::json::object body;
    body["name"] = change.name_text();
    body["state"] = change.state_text();
    body["since"] = change.since ? boost::json::value(*change.since) : boost::json::value(nullptr);
    body["detail"] = change.detail;
    body["server"] = server;
    return boost::json::serialize(body);
}

std::unique_ptr<AlarmWebhook> make_webhook(const AlarmSettings& settings) {
    if (settings.webhook.empty())
        return nullptr;
    auto url = parse_webhook_url(settings.webhook);
    // Thrown out of the Monitor's constructor, before a sampler thread exists.
    if (!url)
        throw std::invalid_argument(url.error());
    // The limits checked by `AlarmSettings::invalid` matter here: a NaN or a value too large for
    // the clock's ticks has no defined conversion.
    auto timeout = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(settings.webhook_timeout_seconds));
    return std::make_unique<AlarmWebhook>(std::move(*url), timeout);
}

}  // namespace

Monitor::Monitor(std::shared_ptr<const workers::Workers> workers,
                 std::shared_ptr<const acq::AcquisitionRoot> root, AlarmSettings settings,
                 Clock::duration interval)
    : workers_(std::move(workers)),
      root_(std::move(root)),
      interval_(interval),
      webhook_(make_webhook(settings)),
      rules_(std::move(settings)) {}

Monitor::~Monitor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined before the members go, so the loop cannot use a destroyed webhook or history. Without
    // `start` there is no thread to join.
    if (sampler_.joinable())
        sampler_.join();
}

void Monitor::start(std::string server) {
    std::lock_guard lock(mutex_);
    // A sampler whose loop has returned is still joinable, so sampling cannot be started a second
    // time.
    if (sampler_.joinable() || stopping_)
        return;
    // Set before the thread is created, which lets `report` read it without the lock.
    server_ = std::move(server);
    sampler_ = std::thread([this] { run(); });
}

std::vector<HistorySample> Monitor::history(std::size_t seconds) const {
    const double since = utc_now() - static_cast<double>(seconds);
    std::vector<HistorySample> samples = history_.latest(seconds);
    // The ring limits by number, this by age, as samples may lie more than a second apart. At time
    // 1000 with 60 seconds asked for, only samples after 940 stay.
    std::erase_if(samples, [since](const HistorySample& s) { return s.time <= since; });
    return samples;
}

std::array<AlarmStatus, kAlarmNames.size()> Monitor::alarms() const {
    std::lock_guard lock(mutex_);
    return rules_.statuses();
}

WebhookCounts Monitor::webhook_counts() const {
    return webhook_ ? webhook_->counts() : WebhookCounts{};
}

double Monitor::uptime_seconds() const {
    return std::chrono::duration<double>(Clock::now() - made_).count();
}

// One sample per interval, on a schedule that does not drift; once the workers have stopped
// there is nothing left to watch.
void Monitor::run() {
    const workers::PipelineStats& stats = workers_->stats();
    // The baseline: the first sample covers the time from here, not the totals since the service
    // started.
    workers::PipelineCounts before = stats.snapshot();
    Clock::time_point taken = Clock::now();
    Clock::time_point next = taken + interval_;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // True only when stopping; reaching `next` gives false and goes on to sample.
            if (wake_.wait_until(lock, next, [this] { return stopping_; }))
                return;
        }
        // A zero wait only asks whether the workers have stopped. The history and the alarms then
        // keep their last state.
        if (workers_->wait_until_stopped(Clock::duration::zero()))
            return;
        const Clock::time_point now = Clock::now();
        const workers::PipelineCounts counts = stats.snapshot();
        // Uses the time that really passed, so a late round does not inflate the rates.
        const HistorySample sample =
            take_sample(counts, before, std::chrono::duration<double>(now - taken).count());
        history_.push(sample);
        std::vector<AlarmStatus> changes;
        {
            std::lock_guard lock(mutex_);
            changes = rules_.observe(sample);
        }
        // Reported after the lock is released, so `alarms` does not wait for logging.
        for (const AlarmStatus& change : changes)
            report(change);
        before = counts;
        taken = now;
        // Counting from the schedule keeps small delays from adding up: due at 10 and run at 10.2,
        // the next is due at 11. If the round ran at 13.5, the next is due at once, and the missed
        // ones are skipped rather than made up in a burst.
        next = std::max(next + interval_, now);
    }
}

HistorySample Monitor::take_sample(const workers::PipelineCounts& counts,
                                   const workers::PipelineCounts& before, double seconds) const {
    Observed observed;
    observed.time = utc_now();
    observed.output_selected = workers_->output_selected();
    observed.board_connected = workers_->board_connected();
    // Relaxed is enough for a single figure that orders no other data.
    observed.bytes_in_flight = workers_->stats().bytes_in_flight.load(std::memory_order_relaxed);
    // Decided by the value already read, so a sample never carries free space while it says that
    // no output is selected.
    if (observed.output_selected)
        observed.disk_free_bytes = free_bytes(*root_);
    return make_sample(counts, before, seconds, observed);
}

void Monitor::report(const AlarmStatus& change) {
    if (change.raised)
        VLOG_WARN(kTarget, "alarm {} raised: {}", change.name_text(), change.detail);
    else
        VLOG_INFO(kTarget, "alarm {} cleared: {}", change.name_text(), change.detail);
    if (webhook_)
        webhook_->post(webhook_body(change, server_));
}

}  // namespace daq::metrics
