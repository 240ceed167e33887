#include "daq/workers/storager.hpp"

#include <thread>

#include "daq/connection/log_helpers.hpp"

namespace daq::workers::storager {

namespace asio = boost::asio;
using logging::Level;
using Reply = ControllerReply<StoragerResult>;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::size_t> running_threads{0};

// Names of outputs are paths below the root: an absolute name or a ".." component would leave
// it.
bool stays_below_root(const std::filesystem::path& name) {
    if (name.empty() || name.has_root_path())
        return false;
    for (const auto& component : name)
        if (component == "..")
            return false;
    return true;
}

std::expected<acq::Acquisition, acq::AcquisitionError> open_below(const std::filesystem::path& root,
                                                                  const std::string& name) {
    if (!stays_below_root(name))
        return std::unexpected(acq::AcquisitionError(acq::AcquisitionError::Kind::InvalidPath));
    return acq::Acquisition::open(root / name);
}

// The command loop's state: the output being recorded and the flag of its storager thread.
class Controller {
  public:
    Controller(std::filesystem::path root, util::Receiver<Bytes> events_rx,
               StoragerSettings settings, const logging::Span& span)
        : root_(std::move(root)),
          events_rx_(std::move(events_rx)),
          settings_(settings),
          span_(span) {}

    Reply execute(CommandInner command) {
        if (auto* set = std::get_if<SetOutput>(&command)) {
            if (set->name)
                return Reply{change_output(*set->name)};
            log_in(span_, Level::Debug, "Stopping acquisition output");
            stop_->store(true);
            output_.reset();
            return Reply{ResponseInner(Done{})};
        }
        if (std::holds_alternative<GetOutput>(command)) {
            std::optional<std::string> name;
            if (output_)
                name = output_->name();
            return Reply{ResponseInner(Output{std::move(name)})};
        }
        // The running thread keeps recording until the events channel closes.
        log_in(span_, Level::Debug, "Stopping storage worker");
        return Reply{ResponseInner(Done{}), true};
    }

  private:
    StoragerResult change_output(const std::string& name) {
        log_in(span_, Level::Debug, "Changing output acquisition to: {}", debug_quote(name));
        (void)events_rx_.drain();
        auto opened = open_below(root_, name);
        if (!opened) {
            log_in(span_, Level::Error, "Could not open acquisition for writing: {}",
                   opened.error().debug());
            return std::unexpected(StorageWorkerError::Kind::InvalidPath);
        }
        output_ = *opened;
        stop_->store(true);
        stop_ = std::make_shared<std::atomic<bool>>(false);
        start_thread(std::move(*opened));
        return Done{};
    }

    // The thread runs on its own and ends through its flag or the events channel closing.
    void start_thread(acq::Acquisition acquisition) {
        ++running_threads;
        std::thread([events_rx = events_rx_, stop = stop_, acquisition = std::move(acquisition),
                     settings = settings_]() mutable {
            run_storager_impl(std::move(events_rx), std::move(stop), std::move(acquisition),
                              settings);
            --running_threads;
        }).detach();
    }

    std::filesystem::path root_;
    util::Receiver<Bytes> events_rx_;
    StoragerSettings settings_;
    const logging::Span& span_;
    std::optional<acq::Acquisition> output_;
    StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::size_t running_storager_threads() {
    return running_threads.load();
}

void run_storager_impl(util::Receiver<Bytes> events_rx, StopFlag stop, acq::Acquisition acquisition,
                       StoragerSettings settings) {
    logging::Span span(kStoragerTarget, "run_storager_impl");
    log_in(span, Level::Debug, "Running storager for root: {}", debug_quote(acquisition.name()));
    // Events queued before the output was chosen were discarded by the command loop; whatever
    // arrived since, even before this thread got going, belongs to this recording.
    ChunkRecorder recorder(std::move(acquisition), settings, span, Clock::now());
    for (;;) {
        if (stop->load()) {
            log_in(span, Level::Debug, "Received shutdown request for storager worker");
            return;
        }
        std::vector<Bytes> batch = events_rx.drain();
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

asio::awaitable<void> run_storager_task_controller(StoragerEndpoint endpoint,
                                                   std::filesystem::path root,
                                                   util::Receiver<Bytes> events_rx,
                                                   StoragerSettings settings) {
    logging::Span span(kStoragerTarget, "run_storager_task_controller", {}, nullptr, false);
    Controller controller(std::move(root), std::move(events_rx), settings, span);
    auto execute = [&controller](CommandInner command) -> asio::awaitable<Reply> {
        co_return controller.execute(std::move(command));
    };
    // Operations are named before they are awaited: g++ 12 destroys temporaries in a co_await
    // expression twice.
    auto loop = run_task_controller(std::move(endpoint), execute);
    co_await std::move(loop);
}

StorageWorker::StorageWorker(std::filesystem::path root, util::Receiver<Bytes> events_rx,
                             StoragerSettings settings,
                             std::chrono::steady_clock::duration time_limit)
    : StorageWorker(make_worker_channels<CommandInner, StoragerResult>(time_limit), std::move(root),
                    std::move(events_rx), settings) {}

StorageWorker::StorageWorker(WorkerChannels<CommandInner, StoragerResult> worker,
                             std::filesystem::path root, util::Receiver<Bytes> events_rx,
                             StoragerSettings settings)
    : root_(std::move(root)),
      endpoint_(std::move(worker.endpoint)),
      events_rx_(std::move(events_rx)),
      settings_(settings),
      response_handler_(std::move(worker.handler)) {}

asio::awaitable<void> StorageWorker::start() const {
    auto loop = run_storager_task_controller(endpoint_, root_, events_rx_, settings_);
    co_await std::move(loop);
}

asio::awaitable<StoragerResult> StorageWorker::request(CommandInner command) const {
    auto requesting = response_handler_.request(std::move(command));
    auto response = co_await std::move(requesting);
    co_return expect_response(std::move(response),
                              "storage worker request failed; the channels were dropped");
}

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
