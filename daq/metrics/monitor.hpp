// The server's monitor: a thread of its own takes one sample a second of the pipeline's
// counters into the history, shows it to the alarm rules, logs every change of an alarm (WARN
// when raised, INFO when cleared) and hands it to the webhook. It reads only atomics and the
// output file system's free space, so the recording never waits for it.
// Thread-safe: every method may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acq/storage/acquisition_root.hpp"
#include "daq/metrics/alarm_rules.hpp"
#include "daq/metrics/alarm_webhook.hpp"
#include "daq/metrics/history.hpp"
#include "daq/workers/workers.hpp"

namespace daq::metrics {

class Monitor {
  public:
    // Nothing is sampled before `start`. `settings` must be valid (AlarmSettings::invalid) with
    // a webhook URL that parses, if any.
    Monitor(std::shared_ptr<const workers::Workers> workers,
            std::shared_ptr<const acq::AcquisitionRoot> root, AlarmSettings settings = {},
            std::chrono::steady_clock::duration interval = std::chrono::seconds(1));
    // Stops the sampler and abandons the webhook's posts.
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Starts sampling (once; later calls do nothing). `server` ("127.0.0.1:8080") names this
    // server in the webhook's posts.
    void start(std::string server);

    // The samples of the last `seconds` seconds, oldest first.
    std::vector<HistorySample> history(std::size_t seconds) const;
    std::optional<HistorySample> latest() const { return history_.last(); }
    std::array<AlarmStatus, kAlarmNames.size()> alarms() const;
    WebhookCounts webhook_counts() const;
    // Seconds since the monitor was made, with the service.
    double uptime_seconds() const;

  private:
    void run();
    HistorySample take_sample(const workers::PipelineCounts& counts,
                              const workers::PipelineCounts& before, double seconds) const;
    void report(const AlarmStatus& change);

    const std::shared_ptr<const workers::Workers> workers_;
    const std::shared_ptr<const acq::AcquisitionRoot> root_;
    const std::chrono::steady_clock::duration interval_;
    const std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
    std::unique_ptr<AlarmWebhook> webhook_;
    HistoryRing history_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    AlarmRules rules_;
    std::string server_;
    std::thread sampler_;
};

}  // namespace daq::metrics
