/*
 * Builds the pipeline's workers around three channels and runs, stops and commands them as one.
 * Board bytes, events and answers each get a channel whose two ends are moved into the workers at
 * either side, while the counters, the events gate and the record context are shared between them.
 * run and stop both go through join, which waits for all three branches before it reports a
 * failure. The stop state is shared too, so that a plain thread can wait for a stop that runs as a
 * coroutine.
 */
#include "daq/workers/workers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>

#include "logging/log.hpp"

namespace daq::workers {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Bytes = Workers::Bytes;

// Holds both ends of each channel until the private constructor moves them into the workers. make
// fills it by position, so its list must follow the order of these members.
struct Workers::DataChannels {
    util::Sender<BoardChunk> board_tx;
    util::Receiver<BoardChunk> board_rx;
    util::Sender<EventBatch> events_tx;
    util::Receiver<EventBatch> events_rx;
    util::Sender<Bytes> answers_tx;
    util::Receiver<Bytes> answers_rx;

    static DataChannels make() {
        auto [board_tx, board_rx] = util::make_channel<BoardChunk>();
        auto [events_tx, events_rx] = util::make_channel<EventBatch>();
        auto [answers_tx, answers_rx] = util::make_channel<Bytes>();
        return {std::move(board_tx),  std::move(board_rx),   std::move(events_tx),
                std::move(events_rx), std::move(answers_tx), std::move(answers_rx)};
    }
};

namespace {

// Runs one branch of a join to its end and hands back what it threw, so a failing branch does
// not cancel the others.
asio::awaitable<std::exception_ptr> to_completion(asio::awaitable<void> branch) {
    try {
        co_await std::move(branch);
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

// Runs the three branches side by side on this task; rethrows the first failure once all ended.
asio::awaitable<void> join(asio::awaitable<void> a, asio::awaitable<void> b,
                           asio::awaitable<void> c) {
    auto all =
        to_completion(std::move(a)) && to_completion(std::move(b)) && to_completion(std::move(c));
    auto [first, second, third] = co_await std::move(all);
    // The order is that of the arguments, not of time: if b fails first and a later, a's exception
    // is rethrown and b's is dropped.
    for (const std::exception_ptr& failure : {first, second, third})
        if (failure)
            std::rethrow_exception(failure);
}

}  // namespace

Workers::Workers(std::filesystem::path output_directory, WorkersSettings settings)
    : Workers(std::make_shared<const acq::AcquisitionRoot>(std::move(output_directory)), settings) {
}

Workers::Workers(std::shared_ptr<const acq::AcquisitionRoot> output_directory,
                 WorkersSettings settings)
    : Workers(std::move(output_directory), settings, DataChannels::make()) {}

// The gate and the record context are missing from this list because their default initialisers
// make them; they are declared before the monitor and the workers, which take them here.
Workers::Workers(std::shared_ptr<const acq::AcquisitionRoot> output_directory,
                 WorkersSettings settings, DataChannels channels)
    : stats_(make_pipeline_stats(settings.max_bytes_in_flight)),
      monitor_(std::make_shared<monitor::Monitor>(settings.monitor, events_gate_, stats_)),
      connection_(std::move(channels.board_tx), settings.time_limit, stats_, settings.udp,
                  settings.data_path),
      packager_(std::move(channels.board_rx), std::move(channels.events_tx),
                std::move(channels.answers_tx), settings.time_limit, stats_,
                settings.max_event_size, events_gate_, monitor_->sampler(), settings.data_path),
      storager_(std::move(output_directory), std::move(channels.events_rx), settings.storager,
                settings.time_limit, stats_, events_gate_, record_context_),
      answers_(std::move(channels.answers_rx), answers::Answers(answers::kAnswerStoreCapacity)) {
    // No output until the storage worker chooses one.
    events_gate_->set_open(false);
}

asio::awaitable<void> Workers::run() const {
    logging::Span span(kWorkersTarget, "run", {}, nullptr, false);
    log_in(span, logging::Level::Info, "Starting workers");
    // This is awaited before the join, so the answer worker has been started before the package
    // worker's loop runs.
    auto answers_start = answers_.start();
    co_await std::move(answers_start);
    auto controllers = join(connection_.start(), packager_.start(), storager_.start());
    co_await std::move(controllers);
}

asio::awaitable<void> Workers::stop() const {
    // exchange returns the old value, so of several callers at once exactly one sees false and
    // goes on.
    if (stop_state_->requested.exchange(true))
        co_return;
    // Marks the stop done however it ends, so that nobody waits for it in vain.
    struct MarkDone {
        util::Latch& done;
        // Being a destructor, this also runs when the join below throws, so a failed stop releases
        // the waiting threads too.
        ~MarkDone() { done.set(); }
    } mark_done{stop_state_->done};
    auto stop = [](const auto& worker) -> asio::awaitable<void> {
        auto stopping = worker.stop();
        (void)co_await std::move(stopping);
    };
    auto stops = join(stop(connection_), stop(packager_), stop(storager_));
    co_await std::move(stops);
}

// This blocks the calling thread, so it must not be called on a thread that stop needs to make
// progress. If nobody has called stop, it waits out the timeout and returns false.
bool Workers::wait_until_stopped(std::chrono::steady_clock::duration timeout) const {
    return stop_state_->done.wait_for(timeout);
}

asio::awaitable<std::expected<void, WorkerError>> Workers::send_write_command(Bytes command) const {
    auto sending = connection_.send_command(std::move(command));
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return std::unexpected(WorkerError{sent.error()});
    co_return std::expected<void, WorkerError>{};
}

asio::awaitable<std::expected<void, WorkerError>> Workers::send_write_commands(
    std::vector<Bytes> commands) const {
    // Each command is awaited before the next is sent. If the second of three fails, the first has
    // been sent and the third is not tried; an empty list succeeds.
    for (Bytes& command : commands) {
        auto sending = send_write_command(std::move(command));
        auto sent = co_await std::move(sending);
        if (!sent)
            co_return sent;
    }
    co_return std::expected<void, WorkerError>{};
}

}  // namespace daq::workers
