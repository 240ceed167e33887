// The package worker: cuts the board's byte stream into events and answers once a data format
// is configured. A commanded worker (`commanded_worker.hpp`); its command loop owns the
// configuration and the one packager task.
// Thread-safe: clones may be used from any thread; every clone drives the same worker.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string_view>
#include <variant>

#include "daq/util/channel.hpp"
#include "daq/workers/commanded_worker.hpp"
#include "daq/workers/kind_error.hpp"
#include "daq/workers/packager_config.hpp"
#include "daq/workers/packager_loop.hpp"

namespace daq::workers::packager {

struct Configure {
    PackagerConfig config;
};
struct Reset {};
struct Stop {};

using CommandInner = std::variant<Configure, Reset, Stop>;

// Printed by variant name, both ways.
struct PackageErrorFacts {
    enum class Kind { NotInitialized };
    static constexpr std::string_view kWorker = "Package";
    static constexpr auto kRows =
        common::error_table<Kind::NotInitialized, common::KindName<Kind>>({
            {Kind::NotInitialized, "NotInitialized"},
        });
};
using PackageWorkerError = KindError<PackageErrorFacts>;

using PackagerResult = std::expected<void, PackageWorkerError>;

struct PackagerSpec {
    using Command = CommandInner;
    using Result = PackagerResult;
    using Setup = PackagerChannels;
    class Controller;
    static constexpr std::string_view kName = "package worker";
    static constexpr const char* kTarget = kPackagerTarget;
    static constexpr const char* kLoopSpan = "run_packager_task_controller";
};

// Ending the command loop leaves a running packager task alone: it ends when the board-bytes
// channel closes.
class PackageWorker : public CommandedWorker<PackagerSpec> {
  public:
    PackageWorker(util::Receiver<BoardChunk> data_rx, util::Sender<EventBatch> events_tx,
                  util::Sender<Bytes> answers_tx,
                  std::chrono::steady_clock::duration time_limit = kResponseTimeLimit,
                  SharedPipelineStats stats = make_pipeline_stats(),
                  std::size_t max_event_size = kDefaultMaxEventSize,
                  SharedEventsGate events_gate = make_events_gate(),
                  std::shared_ptr<monitor::EventSampler> sampler = nullptr,
                  boost::asio::any_io_executor data_path = {})
        : CommandedWorker(
              {std::move(data_rx), std::move(events_tx), std::move(answers_tx), std::move(stats),
               max_event_size, std::move(events_gate), std::move(sampler), std::move(data_path)},
              time_limit) {}

    boost::asio::awaitable<PackagerResult> set_configuration(PackagerConfig config) const;
    // Discards the queued board bytes and restarts cutting; NotInitialized before any
    // configuration.
    boost::asio::awaitable<PackagerResult> reset() const;
    boost::asio::awaitable<PackagerResult> stop() const;
};

}  // namespace daq::workers::packager

// Instantiated in packager.cpp, where the Controller is defined.
extern template class daq::workers::CommandedWorker<daq::workers::packager::PackagerSpec>;
