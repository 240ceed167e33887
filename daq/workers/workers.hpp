// The four workers of the acquisition pipeline, wired together: the connection worker's reader
// feeds the board bytes to the package worker, which sends events to the storage worker and
// answers to the answer worker. Created once per service start; `run` runs them, `stop` ends
// the three commanded ones for good.
// Names: prose and types call each worker by its job (connection worker `ConnectionWorker`,
// package worker `PackageWorker`, storage worker `StorageWorker`, answer worker `AnswerWorker`);
// its namespace, files and log target (`log_targets.hpp`) carry the name of its running part:
// connection, packager, storager, answers.
// Thread-safe: copies may be used from any thread; every copy reaches the same workers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "daq/monitor/monitor.hpp"
#include "daq/util/latch.hpp"
#include "daq/workers/answers.hpp"
#include "daq/workers/connection_worker.hpp"
#include "daq/workers/log_targets.hpp"
#include "daq/workers/packager.hpp"
#include "daq/workers/pipeline_stats.hpp"
#include "daq/workers/record_context.hpp"
#include "daq/workers/storager.hpp"
#include "daq/workers/worker_error.hpp"

namespace daq::workers {

struct WorkersSettings {
    storager::StorageSettings storager;
    // How long a request waits for a commanded worker's answer.
    std::chrono::steady_clock::duration time_limit = kResponseTimeLimit;
    // Board bytes the pipeline may hold between the reader and the chunk files; what would
    // exceed it is dropped as it arrives, and counted.
    std::uint64_t max_bytes_in_flight = kDefaultMaxBytesInFlight;
    // The largest event the package worker cuts; the bytes of a longer one are dropped up to
    // the next event stop word, and counted.
    std::size_t max_event_size = packager::kDefaultMaxEventSize;
    // How the UDP reader takes the board's datagrams (coalesced runs, a thread of its own).
    connection::UdpReceiveOptions udp{};
    // Live sampling of the events cut, parsed off the recording path.
    monitor::MonitorSettings monitor{};
    // Where the UDP reader and the package worker run, together; the workers' own executor
    // when empty.
    boost::asio::any_io_executor data_path{};
};

class Workers {
  public:
    using Bytes = std::vector<std::uint8_t>;

    // Creates the workers and their channels; nothing runs yet, and commands sent now wait.
    explicit Workers(std::filesystem::path output_directory, WorkersSettings settings = {});
    // The same below an output directory held by the caller as well.
    explicit Workers(std::shared_ptr<const acq::AcquisitionRoot> output_directory,
                     WorkersSettings settings = {});

    // Starts the answer worker's filing loop and runs the three command loops together until
    // all have ended (after `stop`, or when the task is aborted). A failing loop does not end
    // the others; the first failure is rethrown once all are done.
    boost::asio::awaitable<void> run() const;

    // Stops the connection, package and storage workers together and waits for all three;
    // throws BrokenInvariant, after all have finished, when one gave no answer. Only the first
    // call asks them (a stopped controller answers nothing); later calls return at once.
    boost::asio::awaitable<void> stop() const;
    // From a plain thread: true once the first `stop` has ended; false when `timeout` passed.
    bool wait_until_stopped(std::chrono::steady_clock::duration timeout) const;

    // Writes raw commands to the board in order, through the connection worker; the first
    // failure ends the list.
    boost::asio::awaitable<std::expected<void, WorkerError>> send_write_command(
        Bytes command) const;
    boost::asio::awaitable<std::expected<void, WorkerError>> send_write_commands(
        std::vector<Bytes> commands) const;

    const connection::ConnectionWorker& connection() const { return connection_; }
    const packager::PackageWorker& packager() const { return packager_; }
    const storager::StorageWorker& storager() const { return storager_; }
    const answers::AnswerWorker& answers() const { return answers_; }
    // What the pipeline counted: received, stored, and dropped with the reason.
    const PipelineStats& stats() const { return *stats_; }
    // Whether an output acquisition takes the events now.
    bool output_selected() const { return events_gate_->is_open(); }
    // Whether a board connection is open and its reader running.
    bool board_connected() const {
        return stats_->reading_stream.load(std::memory_order_relaxed) != 0;
    }
    // What the endpoints tell the record of the acquisition being recorded.
    RecordContext& record_context() const { return *record_context_; }
    // The live view of the events recorded.
    monitor::Monitor& monitor() const { return *monitor_; }

  private:
    struct DataChannels;
    Workers(std::shared_ptr<const acq::AcquisitionRoot> output_directory, WorkersSettings settings,
            DataChannels channels);

    struct StopState {
        std::atomic<bool> requested{false};
        util::Latch done;
    };

    // Declared first: the workers are built with them.
    SharedPipelineStats stats_;
    SharedEventsGate events_gate_ = make_events_gate();
    SharedRecordContext record_context_ = make_record_context();
    std::shared_ptr<monitor::Monitor> monitor_;
    connection::ConnectionWorker connection_;
    packager::PackageWorker packager_;
    storager::StorageWorker storager_;
    answers::AnswerWorker answers_;
    std::shared_ptr<StopState> stop_state_ = std::make_shared<StopState>();
};

}  // namespace daq::workers
