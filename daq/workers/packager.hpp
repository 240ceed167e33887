// The package worker: cuts the board's byte stream into events and answers once a data format
// is configured. HTTP handlers drive it through `request` and its typed wrappers; its command
// loop owns the configuration and the one packager task.
// Thread-safe: clones may be used from any thread; every clone drives the same worker.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string_view>
#include <variant>

#include "daq/util/channel.hpp"
#include "daq/workers/packager_config.hpp"
#include "daq/workers/packager_loop.hpp"
#include "daq/workers/protocol.hpp"

namespace daq::workers::packager {

struct Configure {
    PackagerConfig config;
};
struct Reset {};
struct Stop {};

using CommandInner = std::variant<Configure, Reset, Stop>;

struct PackageWorkerError {
    enum class Kind { NotInitialized };

    Kind kind;

    PackageWorkerError(Kind k) : kind(k) {}
    bool operator==(Kind k) const { return kind == k; }
    bool operator==(const PackageWorkerError&) const = default;

    std::string_view debug() const { return "NotInitialized"; }
    // Printed by variant name, both ways.
    std::string_view display() const { return debug(); }
};

using PackagerResult = std::expected<void, PackageWorkerError>;
using PackagerEndpoint = WorkerEndpoint<CommandInner, PackagerResult>;

// The command loop: one command at a time until Stop, or until the command channel or the
// response path closes. Ending it leaves a running packager task alone.
boost::asio::awaitable<void> run_packager_task_controller(PackagerEndpoint endpoint,
                                                          PackagerChannels channels);

class PackageWorker {
  public:
    PackageWorker(util::Receiver<Bytes> data_rx, util::Sender<Bytes> events_tx,
                  util::Sender<Bytes> answers_tx,
                  std::chrono::steady_clock::duration time_limit = kResponseTimeLimit);

    // Runs the command loop in a span "run_packager_task_controller"; returns when it ends.
    boost::asio::awaitable<void> start() const;

    // Sends `command` and waits for its result; throws BrokenInvariant when no answer comes.
    boost::asio::awaitable<PackagerResult> request(CommandInner command) const;

    boost::asio::awaitable<PackagerResult> set_configuration(PackagerConfig config) const;
    // Discards the queued board bytes and restarts cutting; NotInitialized before any
    // configuration.
    boost::asio::awaitable<PackagerResult> reset() const;
    boost::asio::awaitable<PackagerResult> stop() const;

  private:
    PackageWorker(WorkerChannels<CommandInner, PackagerResult> worker, PackagerChannels channels);

    PackagerEndpoint endpoint_;
    PackagerChannels channels_;
    WorkerResponseHandler<CommandInner, PackagerResult> response_handler_;
};

}  // namespace daq::workers::packager
