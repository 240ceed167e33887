// The packager task: reads the board-bytes channel, cuts packages and hands events and answers
// to their channels. `run_packager_impl` picks the loop for the board model. Events go on only
// while an output takes them; otherwise they are dropped as they are cut (NoDestination).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <utility>
#include <vector>

#include "daq/monitor/event_sampler.hpp"
#include "daq/util/buffer_pool.hpp"
#include "daq/util/channel.hpp"
#include "daq/workers/events_gate.hpp"
#include "daq/workers/log_targets.hpp"
#include "daq/workers/packager_config.hpp"
#include "daq/workers/packager_packages.hpp"
#include "daq/workers/packager_stream.hpp"
#include "daq/workers/pipeline_stats.hpp"
#include "logging/log.hpp"

namespace daq::workers::packager {

// The channel ends a packager task works with, its counters and its bound.
struct PackagerChannels {
    util::Receiver<BoardChunk> data_rx;
    util::Sender<EventBatch> events_tx;
    util::Sender<Bytes> answers_tx;
    SharedPipelineStats stats;
    std::size_t max_event_size = kDefaultMaxEventSize;  // longer packages are garbage
    SharedEventsGate events_gate = make_events_gate();
    // Offered every batch cut, for live monitoring; null when monitoring is off.
    std::shared_ptr<monitor::EventSampler> sampler;
    // Where the packager task runs, beside the reader; the command loop's runtime when empty.
    boost::asio::any_io_executor data_path{};
};

enum class [[nodiscard]] Arrival{
    Appended,  // at least one vector was appended
    Closed,    // every sender is gone and nothing is queued: nothing appended
    Aborted,   // the waiting task was aborted: nothing appended
};

// Waits for the next chunk and takes it, then every chunk already queued, in order.
boost::asio::awaitable<Arrival> await_data(const util::Receiver<BoardChunk>& data_rx,
                                           std::vector<BoardChunk>& arrivals);

// Feeds the arrivals to the stream in order and has the buffered bytes cut after each chunk, so
// the stream holds no more than a chunk and the package in progress however much was queued;
// `on_cut` cuts the stream's packages and sends them on, `on_boundary` gets each boundary
// crossed (after the packages before it).
template <class OnCut, class OnBoundary>
void take_arrivals(PackagerStream& stream, std::vector<BoardChunk>& arrivals, OnCut on_cut,
                   OnBoundary on_boundary) {
    for (BoardChunk& chunk : arrivals) {
        const Boundary boundary = stream.classify(chunk);
        if (boundary != Boundary::None) {
            stream.cross(boundary, chunk);
            on_boundary(boundary);
            if (boundary == Boundary::Stale || boundary == Boundary::End)
                continue;
        }
        if (chunk.bytes.empty())
            continue;
        stream.adopt(std::move(chunk.bytes));
        on_cut(stream);
    }
}

// Sends the answers in order; they leave the bytes in flight.
void send_answers(std::vector<Bytes> answers, const PackagerChannels& channels);
// Sends events on, or drops them (NoDestination) when no output takes events.
void send_events(EventBatch events, const PackagerChannels& channels);
// Sends one event on, or drops it, as send_events does.
void send_event(Bytes event, const PackagerChannels& channels);

// True when no more board bytes can come: every sender is gone and nothing is queued.
bool board_bytes_finished(const util::Receiver<BoardChunk>& data_rx);

// Without a data format: discards the board bytes as they arrive (NoDestination), until the
// task is aborted or the board-bytes channel is finished.
boost::asio::awaitable<void> run_discard_loop(PackagerChannels channels);

// Lets other tasks run once.
boost::asio::awaitable<void> yield_once();

// Logs the configuration, then runs the falun loop for its model and the default loop for
// every other, until the board-bytes channel is finished or the task is aborted.
boost::asio::awaitable<void> run_packager_impl(PackagerConfig config, PackagerChannels channels);

// The default loop: every event package is one event.
boost::asio::awaitable<void> run_default_loop(const PackagerConfig& config,
                                              const PackagerChannels& channels,
                                              const logging::Span& span);

}  // namespace daq::workers::packager
