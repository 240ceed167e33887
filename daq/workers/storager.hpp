// The storage worker: records the events into the current output acquisition. A commanded
// worker (`commanded_worker.hpp`); its command loop owns the choice of output.
// Thread-safe: clones may be used from any thread; every clone drives the same worker.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "daq/util/channel.hpp"
#include "daq/workers/commanded_worker.hpp"
#include "daq/workers/event_batch.hpp"
#include "daq/workers/events_gate.hpp"
#include "daq/workers/kind_error.hpp"
#include "daq/workers/pipeline_stats.hpp"
#include "daq/workers/record_context.hpp"
#include "daq/workers/storager_recorder.hpp"

namespace daq::workers::storager {

struct SetOutput {
    std::optional<std::string> name;  // none stops recording
};
struct GetOutput {};
struct Stop {};

using CommandInner = std::variant<SetOutput, GetOutput, Stop>;

struct Output {
    std::optional<std::string> name;
};
struct Done {};

using ResponseInner = std::variant<Output, Done>;

// Printed by variant name, both ways.
struct StorageErrorFacts {
    enum class Kind { InvalidPath };
    static constexpr std::string_view kWorker = "Storage";
    static constexpr auto kRows = common::error_table<Kind::InvalidPath, common::KindName<Kind>>({
        {Kind::InvalidPath, "InvalidPath"},
    });
};
using StorageWorkerError = KindError<StorageErrorFacts>;

using StorageResult = std::expected<ResponseInner, StorageWorkerError>;

// What stops a storager thread.
enum class StopRequest {
    None,
    Handover,    // write the events handed over with the request, then return: the output
                 // changes, and those events were cut before the change
    AfterQueue,  // write what is queued, then return: the worker is going away
};

// The signal into a storager thread, with the last events it is to write.
// Thread-safe.
class StopSignal {
  public:
    StopRequest request() const { return request_.load(); }
    // Asks for AfterQueue unless another request came first.
    void request_after_queue() {
        StopRequest none = StopRequest::None;
        request_.compare_exchange_strong(none, StopRequest::AfterQueue);
    }
    // The recording takes its events only through here, and the command loop drains the
    // channel and hands the events over under the same lock, so no event queued after the
    // handover goes to this output. None once a handover was asked for.
    std::optional<std::vector<EventBatch>> take_unless_handed_over(
        const util::Receiver<EventBatch>& events) {
        std::lock_guard lock(mutex_);
        if (request_.load() == StopRequest::Handover)
            return std::nullopt;
        return events.drain();
    }
    // Hands the thread every event queued now: the last it is to write.
    void hand_over_queue(const util::Receiver<EventBatch>& events) {
        std::lock_guard lock(mutex_);
        handed_ = events.drain();
        request_.store(StopRequest::Handover);
    }
    // The events handed over and not taken yet.
    std::vector<EventBatch> take_handed() {
        std::lock_guard lock(mutex_);
        return std::exchange(handed_, {});
    }

  private:
    std::atomic<StopRequest> request_{StopRequest::None};
    std::mutex mutex_;
    std::vector<EventBatch> handed_;
};
using StopFlag = std::shared_ptr<StopSignal>;

inline StopFlag make_stop_flag() {
    return std::make_shared<StopSignal>();
}

// The storager thread's body: records the events on `events_rx` into `acquisition` until
// `stop` says so or the events channel closes, then finalises the open chunk and logs a
// summary of the recording. It counts into `stats` what it stored and what it could not; the
// events it has written leave the bytes in flight.
void run_storager_impl(util::Receiver<EventBatch> events_rx, StopFlag stop,
                       acq::Acquisition acquisition, StorageSettings settings,
                       SharedPipelineStats stats,
                       SharedRecordContext record_context = make_record_context());

class RecordingThread;

struct StorageSpec {
    using Command = CommandInner;
    using Result = StorageResult;
    struct Setup {
        std::shared_ptr<const acq::AcquisitionRoot> root;
        util::Receiver<EventBatch> events_rx;
        StorageSettings settings;
        // The thread recording into the current output, shared by the worker's handles and its
        // command loop: it records on after the loop has stopped, and the last of them joins it.
        std::shared_ptr<RecordingThread> recording;
        SharedPipelineStats stats;
        // Closed while there is no output, so the package worker drops what it cuts.
        SharedEventsGate events_gate;
        // What the acquisition's record tells beside the counters.
        SharedRecordContext record_context;
    };
    class Controller;
    static constexpr std::string_view kName = "storage worker";
    static constexpr const char* kTarget = kStoragerTarget;
    static constexpr const char* kLoopSpan = "run_storager_task_controller";
};

// Choosing an output starts a storager thread on it, which the worker owns; stopping the worker
// ends its command loop, not the recording.
class StorageWorker : public CommandedWorker<StorageSpec> {
  public:
    StorageWorker(std::shared_ptr<const acq::AcquisitionRoot> root,
                  util::Receiver<EventBatch> events_rx, StorageSettings settings = {},
                  std::chrono::steady_clock::duration time_limit = kResponseTimeLimit,
                  SharedPipelineStats stats = make_pipeline_stats(),
                  SharedEventsGate events_gate = make_events_gate(),
                  SharedRecordContext record_context = make_record_context());
    StorageWorker(std::filesystem::path root, util::Receiver<EventBatch> events_rx,
                  StorageSettings settings = {},
                  std::chrono::steady_clock::duration time_limit = kResponseTimeLimit,
                  SharedPipelineStats stats = make_pipeline_stats(),
                  SharedEventsGate events_gate = make_events_gate());

    // The name of the current output acquisition, if any: none once its directory was deleted,
    // or moved or replaced other than through the server.
    boost::asio::awaitable<std::optional<std::string>> output() const;
    // Records into the acquisition `name` below the root from now on; none stops recording.
    boost::asio::awaitable<std::expected<void, StorageWorkerError>> set_output(
        std::optional<std::string> name) const;
    boost::asio::awaitable<StorageResult> stop() const;
};

}  // namespace daq::workers::storager

// Instantiated in storager.cpp, where the Controller is defined.
extern template class daq::workers::CommandedWorker<daq::workers::storager::StorageSpec>;
