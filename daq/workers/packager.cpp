#include "daq/workers/packager.hpp"

#include <optional>

#include "daq/connection/log_helpers.hpp"
#include "daq/util/task.hpp"

namespace daq::workers::packager {

namespace asio = boost::asio;
using logging::Level;
using Reply = ControllerReply<PackagerResult>;

// The command loop's state: the configuration and the packager task running with it.
class PackagerSpec::Controller {
  public:
    Controller(const Setup& channels, asio::any_io_executor runtime, const logging::Span& span)
        : channels_(channels), runtime_(std::move(runtime)), span_(span) {}

    PackagerResult handle(Configure& command) {
        log_in(span_, Level::Debug, "Starting packager: {}", command.config.debug());
        config_ = std::move(command.config);
        restart();
        return {};
    }

    PackagerResult handle(const Reset&) {
        (void)channels_.data_rx.drain();
        if (!config_)
            return std::unexpected(PackageWorkerError::Kind::NotInitialized);
        restart();
        return {};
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
