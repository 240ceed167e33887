#include "daq/workers/storager.hpp"

#include <pthread.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <thread>

#include "acq/storage/acquisition_names.hpp"
#include "daq/util/buffer_pool.hpp"
#include "daq/workers/heap_trim.hpp"
#include "logging/debug_form.hpp"
#include "logging/log.hpp"

namespace daq::workers::storager {

namespace asio = boost::asio;
using logging::Level;
using Reply = ControllerReply<StorageResult>;
using Clock = std::chrono::steady_clock;

namespace {

// Events that reached the storage worker while it had no output: dropped, and counted.
void drop_without_output(const std::vector<EventBatch>& batches, PipelineStats& stats) {
    if (const std::uint64_t count = event_count(batches); count > 0)
        stats.drop_events(EventDrop::NoOutput, count);
    stats.release(byte_count(batches));
}

}  // namespace

// The storager thread of the current output. Replacing or stopping it hands it the events
// queued at that moment, waits for its end on the runtime (the thread drops its `alive` sender
// when its body returns) and only then joins, so no runtime thread blocks on a batch being
// written. The last owner asks it to write what is queued and joins it.
class RecordingThread {
  public:
    RecordingThread() = default;
    RecordingThread(const RecordingThread&) = delete;
    RecordingThread& operator=(const RecordingThread&) = delete;
    ~RecordingThread() {
        if (!thread_.joinable())
            return;
        // A thread told to stop already (whose end nobody saw) is not told otherwise.
        stop_->request_after_queue();
        thread_.join();
    }

    void start(util::Receiver<EventBatch> events_rx, acq::Acquisition acquisition,
               StorageSettings settings, SharedPipelineStats stats,
               SharedRecordContext record_context) {
        if (thread_.joinable())
            thread_.join();  // asked to stop already; only when waiting for it was aborted
        auto [alive, ended] = util::make_channel<std::monostate>();
        stop_ = make_stop_flag();
        ended_ = std::move(ended);
        thread_ = std::thread([events_rx = std::move(events_rx), stop = stop_,
                               acquisition = std::move(acquisition), settings,
                               stats = std::move(stats), record_context = std::move(record_context),
                               alive = std::move(alive)]() mutable {
            run_storager_impl(std::move(events_rx), std::move(stop), std::move(acquisition),
                              settings, std::move(stats), std::move(record_context));
            alive.reset();
        });
    }

    // Hands the thread the events queued now, the last it is to write, and waits for its end.
    // Events nobody could take (no thread, or it had ended by itself) are given back.
    asio::awaitable<std::vector<EventBatch>> finish(const util::Receiver<EventBatch>& events) {
        if (!thread_.joinable())
            co_return events.drain();
        stop_->hand_over_queue(events);
        auto waiting = ended_.receive();
        auto ended = co_await std::move(waiting);
        if (!ended && ended.error() == util::ChannelError::Disconnected)
            thread_.join();
        co_return stop_->take_handed();
    }

  private:
    std::thread thread_;
    StopFlag stop_ = make_stop_flag();
    util::Receiver<std::monostate> ended_;
};

// The command loop's state: the output being recorded.
class StorageSpec::Controller {
  public:
    Controller(const Setup& setup, asio::any_io_executor, const logging::Span& span)
        : setup_(setup), span_(span) {
        setup_.events_gate->set_open(false);
    }

    asio::awaitable<StorageResult> handle(const SetOutput& command) {
        if (command.name) {
            auto changing = change_output(*command.name);
            co_return co_await std::move(changing);
        }
        log_in(span_, Level::Debug, "Stopping acquisition output");
        // From now on the package worker drops the events it cuts; those cut before go to the
        // output being closed.
        setup_.events_gate->set_open(false);
        auto closing = close_output();
        co_await std::move(closing);
        output_.reset();
        co_return Done{};
    }

    // What is true on disk: an output whose directory went away is no output any more.
    StorageResult handle(const GetOutput&) {
        std::optional<std::string> name;
        if (output_ && output_->in_place())
            name = output_->name();
        return Output{std::move(name)};
    }

    // The running thread keeps recording until the events channel closes.
    Reply handle(const Stop&) {
        log_in(span_, Level::Debug, "Stopping storage worker");
        return Reply{Done{}, true};
    }

  private:
    // Events cut before the change go to the old output, events after it to the new one.
    asio::awaitable<StorageResult> change_output(const std::string& name) {
        log_in(span_, Level::Debug, "Changing output acquisition to: {}",
               logging::debug_quote(name));
        auto opened = open_below(name);
        if (!opened) {
            log_in(span_, Level::Error, "Could not open acquisition for writing: {}",
                   opened.error().debug());
            co_return std::unexpected(StorageWorkerError::Kind::InvalidPath);
        }
        setup_.events_gate->forget_output_start();
        auto closing = close_output();
        co_await std::move(closing);
        output_ = *opened;
        // The previous output's thread has ended: every event handed on before is counted.
        const PipelineCounts counted = setup_.stats->snapshot();
        setup_.record_context->begin_period(counted);
        const std::uint64_t dropped = std::accumulate(
            counted.events_dropped.begin(), counted.events_dropped.end(), std::uint64_t{0});
        setup_.events_gate->open_for(
            {*output_, counted.events_stored + dropped, output_->len().value_or(0), dropped});
        setup_.recording->start(setup_.events_rx, std::move(*opened), setup_.settings, setup_.stats,
                                setup_.record_context);
        co_return Done{};
    }

    // The events queued now were cut while the current output was chosen: its thread writes
    // them before it ends. Without a thread they have nowhere to go.
    asio::awaitable<void> close_output() {
        auto finishing = setup_.recording->finish(setup_.events_rx);
        std::vector<EventBatch> left = co_await std::move(finishing);
        drop_without_output(left, *setup_.stats);
    }

    // The acquisition with its directory held, so the recording and the answers about it
    // follow that directory and notice when it goes away.
    std::expected<acq::Acquisition, acq::AcquisitionError> open_below(const std::string& name) {
        if (!acq::resolve_acquisition_name(setup_.root->path(), name))
            return std::unexpected(acq::AcquisitionError(acq::AcquisitionError::Kind::InvalidPath));
        auto opened = acq::Acquisition::open(setup_.root, acq::relative_name(name));
        if (!opened)
            return opened;
        return opened->pinned();
    }

    Setup setup_;
    const logging::Span& span_;
    std::optional<acq::Acquisition> output_;
};

namespace {

// Records until told to stop or the events channel is finished. Written events leave the
// bytes in flight; once a burst has drained, the heap it took is given back.
void record(const util::Receiver<EventBatch>& events_rx, StopSignal& stop, ChunkRecorder& recorder,
            PipelineStats& stats, const logging::Span& span) {
    HeapTrim trim;
    struct TrimAtEnd {
        HeapTrim& trim;
        ~TrimAtEnd() { trim.when_idle(); }
    } trim_at_end{trim};
    Clock::time_point last_batch = Clock::now();
    auto store = [&](std::vector<EventBatch> batches) {
        const std::uint64_t size = byte_count(batches);
        recorder.store(batches, Clock::now());
        for (EventBatch& batch : batches)
            util::BufferPool::board_bytes().give(std::move(batch.bytes).release());
        stats.release(size);
        trim.after_batch(stats, size);
        last_batch = Clock::now();
    };
    for (;;) {
        const StopRequest request = stop.request();
        if (request == StopRequest::Handover) {
            log_in(span, Level::Debug, "Output changed; storing the events cut before the change");
            store(stop.take_handed());
            return;
        }
        std::optional<std::vector<EventBatch>> batch = stop.take_unless_handed_over(events_rx);
        if (!batch)
            continue;  // a handover came in between: its events are the next to write
        if (request == StopRequest::AfterQueue) {
            log_in(span, Level::Debug, "Received shutdown request for storager worker");
            store(std::move(*batch));
            return;
        }
        if (batch->empty()) {
            if (events_rx.is_disconnected() && events_rx.size() == 0)
                return;
            recorder.finalise_if_idle(Clock::now());
            recorder.keep_durable(Clock::now());
            if (Clock::now() - last_batch > kIdleFinalise)
                trim.when_idle();
            (void)events_rx.wait_blocking(kIdleWait);
            continue;
        }
        const std::uint64_t size = byte_count(*batch);
        store(std::move(*batch));
        recorder.flush_if_due(Clock::now());
        recorder.keep_durable(Clock::now());
        recorder.report_speed(Clock::now());
        if (size < kGatherBytes)
            std::this_thread::sleep_for(kGatherPause);
    }
}

// "1 gaps in the stream, 3 datagrams dropped by the kernel, 4520 bytes (gap 4520), 2 events
// (write_failed 2)", or "nothing" when nothing was dropped.
std::string describe_drops(const PipelineCounts& counts) {
    auto reasons = [](const auto& names, const auto& amounts) {
        std::uint64_t total = 0;
        std::string parts;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (amounts[i] == 0)
                continue;
            total += amounts[i];
            parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", names[i], amounts[i]);
        }
        return std::pair{total, parts};
    };
    std::vector<std::string> drops;
    if (counts.stream_gaps > 0)
        drops.push_back(fmt::format("{} gaps in the stream", counts.stream_gaps));
    if (counts.datagrams_dropped_by_kernel > 0)
        drops.push_back(
            fmt::format("{} datagrams dropped by the kernel", counts.datagrams_dropped_by_kernel));
    if (counts.datagrams_truncated > 0)
        drops.push_back(fmt::format("{} datagrams truncated", counts.datagrams_truncated));
    if (auto [total, parts] = reasons(kByteDropNames, counts.bytes_dropped); total > 0)
        drops.push_back(fmt::format("{} bytes ({})", total, parts));
    if (auto [total, parts] = reasons(kEventDropNames, counts.events_dropped); total > 0)
        drops.push_back(fmt::format("{} events ({})", total, parts));
    return drops.empty() ? "nothing" : fmt::format("{}", fmt::join(drops, ", "));
}

}  // namespace

void run_storager_impl(util::Receiver<EventBatch> events_rx, StopFlag stop,
                       acq::Acquisition acquisition, StorageSettings settings,
                       SharedPipelineStats stats, SharedRecordContext record_context) {
    // Named so that a per-thread view (top -H, /proc/PID/task) tells the storage thread apart.
    pthread_setname_np(pthread_self(), "daq-storage");
    logging::Span span(kStoragerTarget, "run_storager_impl");
    const std::string name = acquisition.name();
    log_in(span, Level::Debug, "Running storager for root: {}", logging::debug_quote(name));
    const PipelineCounts before = stats->snapshot();
    const std::uint64_t events_before = acquisition.len().value_or(0);
    const acq::Acquisition output = acquisition;
    {
        // Events queued before the output was chosen went to the previous output or were
        // dropped by the command loop; whatever arrived since, even before this thread got
        // going, belongs to this recording.
        ChunkRecorder recorder(std::move(acquisition), settings, *stats, span, Clock::now(),
                               std::move(record_context));
        record(events_rx, *stop, recorder, *stats, span);
    }
    const PipelineCounts during = stats->snapshot().since(before);
    const std::uint64_t events_after = output.len().value_or(events_before);
    log_in(span, Level::Info,
           "Closed output acquisition {}: {} events stored; dropped while it was the output: {}",
           logging::debug_quote(name), events_after - std::min(events_after, events_before),
           describe_drops(during));
}

StorageWorker::StorageWorker(std::shared_ptr<const acq::AcquisitionRoot> root,
                             util::Receiver<EventBatch> events_rx, StorageSettings settings,
                             std::chrono::steady_clock::duration time_limit,
                             SharedPipelineStats stats, SharedEventsGate events_gate,
                             SharedRecordContext record_context)
    : CommandedWorker(
          {std::move(root), std::move(events_rx), settings, std::make_shared<RecordingThread>(),
           std::move(stats), std::move(events_gate), std::move(record_context)},
          time_limit) {}

StorageWorker::StorageWorker(std::filesystem::path root, util::Receiver<EventBatch> events_rx,
                             StorageSettings settings,
                             std::chrono::steady_clock::duration time_limit,
                             SharedPipelineStats stats, SharedEventsGate events_gate)
    : StorageWorker(std::make_shared<const acq::AcquisitionRoot>(std::move(root)),
                    std::move(events_rx), std::move(settings), time_limit, std::move(stats),
                    std::move(events_gate)) {}

asio::awaitable<std::optional<std::string>> StorageWorker::output() const {
    auto requesting = request(GetOutput{});
    auto result = co_await std::move(requesting);
    if (result)
        if (auto* output = std::get_if<Output>(&*result))
            co_return output->name;
    co_return std::nullopt;
}

asio::awaitable<std::expected<void, StorageWorkerError>> StorageWorker::set_output(
    std::optional<std::string> name) const {
    auto requesting = request(SetOutput{std::move(name)});
    auto result = co_await std::move(requesting);
    if (!result)
        co_return std::unexpected(result.error());
    co_return std::expected<void, StorageWorkerError>{};
}

asio::awaitable<StorageResult> StorageWorker::stop() const {
    return request(Stop{});
}

}  // namespace daq::workers::storager

template class daq::workers::CommandedWorker<daq::workers::storager::StorageSpec>;
