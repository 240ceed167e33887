#include "daq/workers/storager.hpp"

#include <thread>

#include "acq/storage/acquisition_names.hpp"
#include "daq/connection/log_helpers.hpp"

namespace daq::workers::storager {

namespace asio = boost::asio;
using logging::Level;
using Reply = ControllerReply<StoragerResult>;
using Clock = std::chrono::steady_clock;

// The storager thread of the current output. Replacing or stopping it waits for its end on the
// runtime (the thread drops its `alive` sender when its body returns) and only then joins, so
// no runtime thread blocks on a batch being written. The last owner asks it to write what is
// queued and joins it.
class RecordingThread {
  public:
    RecordingThread() = default;
    RecordingThread(const RecordingThread&) = delete;
    RecordingThread& operator=(const RecordingThread&) = delete;
    ~RecordingThread() {
        if (!thread_.joinable())
            return;
        // A thread told to stop at once (whose end nobody saw) is not told otherwise.
        StopRequest none = StopRequest::None;
        stop_->compare_exchange_strong(none, StopRequest::AfterQueue);
        thread_.join();
    }

    void start(util::Receiver<Bytes> events_rx, acq::Acquisition acquisition,
               StoragerSettings settings) {
        if (thread_.joinable())
            thread_.join();  // asked to stop already; only when waiting for it was aborted
        auto [alive, ended] = util::make_channel<std::monostate>();
        stop_ = make_stop_flag();
        ended_ = std::move(ended);
        thread_ = std::thread([events_rx = std::move(events_rx), stop = stop_,
                               acquisition = std::move(acquisition), settings,
                               alive = std::move(alive)]() mutable {
            run_storager_impl(std::move(events_rx), std::move(stop), std::move(acquisition),
                              settings);
            alive.reset();
        });
    }

    // Tells the thread to return at once and waits for it.
    asio::awaitable<void> stop() {
        if (!thread_.joinable())
            co_return;
        stop_->store(StopRequest::Now);
        auto waiting = ended_.receive();
        auto ended = co_await std::move(waiting);
        if (!ended && ended.error() == util::ChannelError::Disconnected)
            thread_.join();
    }

  private:
    std::thread thread_;
    StopFlag stop_ = make_stop_flag();
    util::Receiver<std::monostate> ended_;
};

// The command loop's state: the output being recorded.
class StoragerSpec::Controller {
  public:
    Controller(const Setup& setup, asio::any_io_executor, const logging::Span& span)
        : setup_(setup), span_(span) {}

    asio::awaitable<StoragerResult> handle(const SetOutput& command) {
        if (command.name) {
            auto changing = change_output(*command.name);
            co_return co_await std::move(changing);
        }
        log_in(span_, Level::Debug, "Stopping acquisition output");
        auto stopping = setup_.recording->stop();
        co_await std::move(stopping);
        output_.reset();
        co_return Done{};
    }

    // What is true on disk: an output whose directory went away is no output any more.
    StoragerResult handle(const GetOutput&) {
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
    asio::awaitable<StoragerResult> change_output(const std::string& name) {
        log_in(span_, Level::Debug, "Changing output acquisition to: {}", debug_quote(name));
        (void)setup_.events_rx.drain();
        auto opened = open_below(name);
        if (!opened) {
            log_in(span_, Level::Error, "Could not open acquisition for writing: {}",
                   opened.error().debug());
            co_return std::unexpected(StorageWorkerError::Kind::InvalidPath);
        }
        output_ = *opened;
        auto stopping = setup_.recording->stop();
        co_await std::move(stopping);
        setup_.recording->start(setup_.events_rx, std::move(*opened), setup_.settings);
        co_return Done{};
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

void run_storager_impl(util::Receiver<Bytes> events_rx, StopFlag stop, acq::Acquisition acquisition,
                       StoragerSettings settings) {
    logging::Span span(kStoragerTarget, "run_storager_impl");
    log_in(span, Level::Debug, "Running storager for root: {}", debug_quote(acquisition.name()));
    // Events queued before the output was chosen were discarded by the command loop; whatever
    // arrived since, even before this thread got going, belongs to this recording.
    ChunkRecorder recorder(std::move(acquisition), settings, span, Clock::now());
    for (;;) {
        const StopRequest request = stop->load();
        if (request == StopRequest::Now) {
            log_in(span, Level::Debug, "Received shutdown request for storager worker");
            return;
        }
        std::vector<Bytes> batch = events_rx.drain();
        if (request == StopRequest::AfterQueue) {
            recorder.store_batch(std::move(batch), Clock::now());
            return;
        }
        if (batch.empty()) {
            if (events_rx.is_disconnected() && events_rx.size() == 0)
                return;
            recorder.finalise_if_idle(Clock::now());
            auto next = events_rx.receive_blocking(kIdleWait);
            if (!next)
                continue;
            batch.push_back(std::move(*next));
            for (Bytes& queued : events_rx.drain())
                batch.push_back(std::move(queued));
        }
        recorder.store_batch(std::move(batch), Clock::now());
        recorder.flush_if_due(Clock::now());
        recorder.report_speed(Clock::now());
    }
}

namespace {

// The recording counts into the worker's counters.
StoragerSettings counting_into(StoragerSettings settings, const SharedPipelineStats& stats) {
    settings.stats = stats;
    return settings;
}

}  // namespace

StorageWorker::StorageWorker(std::shared_ptr<const acq::AcquisitionRoot> root,
                             util::Receiver<Bytes> events_rx, StoragerSettings settings,
                             std::chrono::steady_clock::duration time_limit,
                             SharedPipelineStats stats)
    : CommandedWorker({std::move(root), std::move(events_rx), counting_into(settings, stats),
                       std::make_shared<RecordingThread>(), stats},
                      time_limit) {}

StorageWorker::StorageWorker(std::filesystem::path root, util::Receiver<Bytes> events_rx,
                             StoragerSettings settings,
                             std::chrono::steady_clock::duration time_limit,
                             SharedPipelineStats stats)
    : StorageWorker(std::make_shared<const acq::AcquisitionRoot>(std::move(root)),
                    std::move(events_rx), std::move(settings), time_limit, std::move(stats)) {}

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

asio::awaitable<StoragerResult> StorageWorker::stop() const {
    return request(Stop{});
}

}  // namespace daq::workers::storager

template class daq::workers::CommandedWorker<daq::workers::storager::StoragerSpec>;
