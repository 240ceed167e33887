// The storage worker: records the events into the current output acquisition. Choosing an
// output starts a storager thread on it; the command loop owns the output and the thread's
// stop flag. HTTP handlers drive it through `request` and its typed wrappers.
// Thread-safe: clones may be used from any thread; every clone drives the same worker.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daq/util/channel.hpp"
#include "daq/workers/protocol.hpp"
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

struct StorageWorkerError {
    enum class Kind { InvalidPath };

    Kind kind;

    StorageWorkerError(Kind k) : kind(k) {}
    bool operator==(Kind k) const { return kind == k; }
    bool operator==(const StorageWorkerError&) const = default;

    // Printed by variant name, both ways.
    std::string_view debug() const { return "InvalidPath"; }
    std::string_view display() const { return debug(); }
};

using StoragerResult = std::expected<ResponseInner, StorageWorkerError>;
using StoragerEndpoint = WorkerEndpoint<CommandInner, StoragerResult>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The storager thread's body: records the events on `events_rx` into `acquisition` until
// `stop` is set or the events channel closes, then finalises the open chunk.
void run_storager_impl(util::Receiver<Bytes> events_rx, StopFlag stop, acq::Acquisition acquisition,
                       StoragerSettings settings);

// Storager threads currently running in the process.
std::size_t running_storager_threads();

// The command loop: one command at a time until Stop, or until the command channel or the
// response path closes.
boost::asio::awaitable<void> run_storager_task_controller(StoragerEndpoint endpoint,
                                                          std::filesystem::path root,
                                                          util::Receiver<Bytes> events_rx,
                                                          StoragerSettings settings);

class StorageWorker {
  public:
    StorageWorker(std::filesystem::path root, util::Receiver<Bytes> events_rx,
                  StoragerSettings settings = {},
                  std::chrono::steady_clock::duration time_limit = kResponseTimeLimit);

    // Runs the command loop in a span "run_storager_task_controller"; returns when it ends.
    boost::asio::awaitable<void> start() const;

    // Sends `command` and waits for its result; throws BrokenInvariant when no answer comes.
    boost::asio::awaitable<StoragerResult> request(CommandInner command) const;

    // The name of the current output acquisition, if any.
    boost::asio::awaitable<std::optional<std::string>> output() const;
    // Records into the acquisition `name` below the root from now on; none stops recording.
    boost::asio::awaitable<std::expected<void, StorageWorkerError>> set_output(
        std::optional<std::string> name) const;
    boost::asio::awaitable<StoragerResult> stop() const;

  private:
    StorageWorker(WorkerChannels<CommandInner, StoragerResult> worker, std::filesystem::path root,
                  util::Receiver<Bytes> events_rx, StoragerSettings settings);

    std::filesystem::path root_;
    StoragerEndpoint endpoint_;
    util::Receiver<Bytes> events_rx_;
    StoragerSettings settings_;
    WorkerResponseHandler<CommandInner, StoragerResult> response_handler_;
};

}  // namespace daq::workers::storager
