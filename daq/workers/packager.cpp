#include "daq/workers/packager.hpp"

#include <optional>

#include "daq/util/task.hpp"
#include "logging/log.hpp"

namespace daq::workers::packager {

namespace asio = boost::asio;
using logging::Level;
using Reply = ControllerReply<PackagerResult>;

// How long a replaced packager task may take to end.
constexpr std::chrono::milliseconds kTaskEndLimit{1000};

// The command loop's state: the configuration and the packager task running with it. Until a
// configuration is set, a task discards the board bytes as they arrive, so that they never
// pile up.
class PackagerSpec::Controller {
  public:
    Controller(const Setup& channels, asio::any_io_executor runtime, const logging::Span& span)
        : channels_(channels),
          runtime_(channels.data_path ? channels.data_path : std::move(runtime)),
          span_(span) {
        task_ = util::spawn_task(runtime_, run_discard_loop(channels_), "run_discard_loop");
    }

    asio::awaitable<PackagerResult> handle(Configure& command) {
        log_in(span_, Level::Debug, "Starting packager: {}", command.config.debug());
        config_ = std::move(command.config);
        auto restarting = restart();
        co_await std::move(restarting);
        co_return PackagerResult{};
    }

    asio::awaitable<PackagerResult> handle(const Reset&) {
        for (const BoardChunk& chunk : channels_.data_rx.drain())
            channels_.stats->discard(ByteDrop::Reset, chunk.bytes.size());
        if (!config_)
            co_return std::unexpected(PackageWorkerError::Kind::NotInitialized);
        auto restarting = restart();
        co_await std::move(restarting);
        co_return PackagerResult{};
    }

    Reply handle(const Stop&) {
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

    // Buffered bytes of the old task are thrown away (counted); the new one goes on with the
    // queue once the old one has ended, so that no chunk goes to the old one meanwhile.
    asio::awaitable<void> restart() {
        util::TaskHandle old = task_;
        abort_task();
        auto ending = old.wait_ended(kTaskEndLimit);
        co_await std::move(ending);
        task_ =
            util::spawn_task(runtime_, run_packager_impl(*config_, channels_), "run_packager_impl");
    }

    PackagerChannels channels_;
    asio::any_io_executor runtime_;
    const logging::Span& span_;
    std::optional<PackagerConfig> config_;
    util::TaskHandle task_;  // dropped without abort when the loop ends
};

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

template class daq::workers::CommandedWorker<daq::workers::packager::PackagerSpec>;
