#include "daq/workers/packager.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>

#include "daq/connection/log_helpers.hpp"
#include "daq/util/task.hpp"

namespace daq::workers::packager {

namespace asio = boost::asio;
using logging::Level;
using Reply = ControllerReply<PackagerResult>;

namespace {

// The runtime's executor without the strand the controller sits on, so the packager task runs
// beside the controller rather than behind it.
asio::any_io_executor runtime_executor(asio::any_io_executor executor) {
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
        return strand->get_inner_executor();
    return executor;
}

// The command loop's state: the configuration and the packager task running with it.
class Controller {
  public:
    Controller(PackagerChannels channels, asio::any_io_executor runtime, const logging::Span& span)
        : channels_(std::move(channels)), runtime_(std::move(runtime)), span_(span) {}

    Reply execute(CommandInner command) {
        if (auto* configure = std::get_if<Configure>(&command)) {
            log_in(span_, Level::Debug, "Starting packager: {}", configure->config.debug());
            config_ = std::move(configure->config);
            restart();
            return Reply{{}};
        }
        if (std::holds_alternative<Reset>(command)) {
            (void)channels_.data_rx.drain();
            if (!config_)
                return Reply{std::unexpected(PackageWorkerError::Kind::NotInitialized)};
            restart();
            return Reply{{}};
        }
        log_in(span_, Level::Debug, "Trying to stop package worker");
        abort_task();
        return Reply{{}, true};
    }

  private:
    void abort_task() {
        if (task_)
            task_.abort();
        task_ = util::TaskHandle();
    }

    // Buffered bytes of the old task are thrown away; the new one goes on with the queue.
    void restart() {
        abort_task();
        task_ =
            util::spawn_task(runtime_, run_packager_impl(*config_, channels_), "run_packager_impl");
    }

    PackagerChannels channels_;
    asio::any_io_executor runtime_;
    const logging::Span& span_;
    std::optional<PackagerConfig> config_;
    util::TaskHandle task_;  // dropped without abort when the loop ends
};

}  // namespace

asio::awaitable<void> run_packager_task_controller(PackagerEndpoint endpoint,
                                                   PackagerChannels channels) {
    logging::Span span(kPackagerTarget, "run_packager_task_controller", {}, nullptr, false);
    Controller controller(std::move(channels), runtime_executor(co_await asio::this_coro::executor),
                          span);
    auto execute = [&controller](CommandInner command) -> asio::awaitable<Reply> {
        co_return controller.execute(std::move(command));
    };
    // Operations are named before they are awaited: g++ 12 destroys temporaries in a co_await
    // expression twice.
    auto loop = run_task_controller(std::move(endpoint), execute);
    co_await std::move(loop);
}

PackageWorker::PackageWorker(util::Receiver<Bytes> data_rx, util::Sender<Bytes> events_tx,
                             util::Sender<Bytes> answers_tx,
                             std::chrono::steady_clock::duration time_limit)
    : PackageWorker(
          make_worker_channels<CommandInner, PackagerResult>(time_limit),
          PackagerChannels{std::move(data_rx), std::move(events_tx), std::move(answers_tx)}) {}

PackageWorker::PackageWorker(WorkerChannels<CommandInner, PackagerResult> worker,
                             PackagerChannels channels)
    : endpoint_(std::move(worker.endpoint)),
      channels_(std::move(channels)),
      response_handler_(std::move(worker.handler)) {}

asio::awaitable<void> PackageWorker::start() const {
    auto loop = run_packager_task_controller(endpoint_, channels_);
    co_await std::move(loop);
}

asio::awaitable<PackagerResult> PackageWorker::request(CommandInner command) const {
    auto requesting = response_handler_.request(std::move(command));
    auto response = co_await std::move(requesting);
    co_return expect_response(std::move(response),
                              "package worker request failed; the channels were dropped");
}

asio::awaitable<PackagerResult> PackageWorker::set_configuration(PackagerConfig config) const {
    return request(Configure{std::move(config)});
}

asio::awaitable<PackagerResult> PackageWorker::reset() const {
    return request(Reset{});
}

asio::awaitable<PackagerResult> PackageWorker::stop() const {
    return request(Stop{});
}

}  // namespace daq::workers::packager
