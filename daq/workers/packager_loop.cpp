/*
 * Moves board data from the chunk queue through the cutting stream to the answer and event
 * channels, and counts the bytes dropped on the way. Once a format is set, the task picks a loop
 * by board model, and that loop repeats one pass: check for the end, yield, wait for chunks, cut
 * them. Events from either loop leave through the same sending function, which offers them to the
 * sampler and then queues or drops them.
 */
#include "daq/workers/packager_loop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daq/workers/falun_packager.hpp"
#include "daq/workers/fitted_bytes.hpp"
#include "daq/workers/heap_trim.hpp"
#include "logging/debug_form.hpp"
#include "logging/log.hpp"

namespace daq::workers::packager {

namespace asio = boost::asio;
using logging::Level;

asio::awaitable<Arrival> await_data(const util::Receiver<BoardChunk>& data_rx,
                                    std::vector<BoardChunk>& arrivals) {
    // Chunks left from the caller's last pass go first, so that an empty vector afterwards means
    // nothing new came.
    arrivals.clear();
    auto first = co_await data_rx.receive();
    if (!first)
        co_return first.error() == util::ChannelError::Cancelled ? Arrival::Aborted
                                                                 : Arrival::Closed;
    arrivals.push_back(std::move(*first));
    for (BoardChunk& queued : data_rx.drain())
        arrivals.push_back(std::move(queued));
    co_return Arrival::Appended;
}

void send_answers(std::vector<Bytes> answers, const PackagerChannels& channels) {
    for (Bytes& answer : answers) {
        // The size is read before the move empties the answer, and released whether or not the
        // channel takes it.
        channels.stats->release(answer.size());
        (void)channels.answers_tx.send(std::move(answer));
    }
}

void send_events(EventBatch events, const PackagerChannels& channels) {
    if (events.empty())
        return;
    PipelineStats& stats = *channels.stats;
    const std::size_t size = events.bytes.size();
    const std::size_t count = events.count();
    // Read once, so that the sampler and the send act on the same state even if the gate changes
    // in between.
    const bool open = channels.events_gate->is_open();
    // Offered before the send moves the batch away. With the gate open the sampler also gets the
    // number of events sent before this batch: after 120 events, a batch of 5 is offered with 120,
    // and a successful send raises the count to 125.
    if (channels.sampler)
        channels.sampler->offer(
            events,
            open ? std::optional(stats.events_cut.load(std::memory_order_relaxed)) : std::nullopt);
    // A batch about to be dropped is spared the copy.
    if (open) {
        // A few events cut from a large buffer wait for the storage worker in one of their size.
        events.bytes = fitted(std::move(events.bytes), stats);
    }
    if (open && channels.events_tx.send(std::move(events))) {
        stats.add(stats.events_cut, count);
        return;
    }
    stats.discard(ByteDrop::NoDestination, size);
    // Its memory serves the reader's next chunk.
    util::BufferPool::board_bytes().give(std::move(events.bytes).release());
}

void send_event(Bytes event, const PackagerChannels& channels) {
    send_events(EventBatch::of(std::move(event)), channels);
}

bool board_bytes_finished(const util::Receiver<BoardChunk>& data_rx) {
    // The order matters: with every sender gone the queue can only shrink, so a size of 0 read
    // afterwards is final. Read first, it could miss a chunk sent just before the last sender
    // left.
    return data_rx.is_disconnected() && data_rx.size() == 0;
}

// Takes the channels by value, so the coroutine owns its ends for as long as the task runs.
asio::awaitable<void> run_discard_loop(PackagerChannels channels) {
    for (;;) {
        auto chunk = co_await channels.data_rx.receive();
        if (!chunk)
            co_return;
        channels.stats->discard(ByteDrop::NoDestination, chunk->bytes.size());
        util::BufferPool::board_bytes().give(std::move(chunk->bytes).release());
    }
}

asio::awaitable<void> yield_once() {
    // A post never continues inline; the task resumes from the executor's queue, which gives
    // waiting work a turn.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The loops borrow the configuration and channels from this coroutine's frame, which outlives them
// because they are awaited here.
asio::awaitable<void> run_packager_impl(PackagerConfig config, PackagerChannels channels) {
    logging::Span span(kPackagerTarget, "run_packager_impl", {}, nullptr, false);
    log_in(span, Level::Debug, "Running package worker with config: {}", config.debug());
    if (config.model == kFalunModel)
        co_await run_falun_loop(config, channels, span);
    else
        co_await run_default_loop(config, channels, span);
}

asio::awaitable<void> run_default_loop(const PackagerConfig& config,
                                       const PackagerChannels& channels,
                                       const logging::Span& span) {
    PackagerStream stream(config, *channels.stats, channels.max_event_size, &span);
    std::vector<BoardChunk> arrivals;
    // For bursts that pile up before the packager, without an output.
    HeapTrim trim(HeapTrim::WhileFull::Skip);
    std::vector<Bytes> answers;
    auto on_cut = [&](PackagerStream& cutting) {
        EventBatch events = cutting.cut_events(answers);
        for (const Bytes& answer : answers)
            log_in(span, Level::Debug, "Answer: {}", logging::debug_value(answer));
        // Leaves an empty vector behind for the next cut to fill.
        send_answers(std::exchange(answers, {}), channels);
        send_events(std::move(events), channels);
    };
    for (;;) {
        if (board_bytes_finished(channels.data_rx)) {
            log_in(span, Level::Debug, "Package worker stopped");
            co_return;
        }
        co_await yield_once();
        const Arrival arrival = co_await await_data(channels.data_rx, arrivals);
        // A closed channel needs no case of its own: the pass runs with no chunks and the check
        // above ends the loop.
        if (arrival == Arrival::Aborted)
            co_return;
        // Summed before the cutting, which moves the bytes out of the chunks.
        std::uint64_t bytes = 0;
        for (const BoardChunk& chunk : arrivals)
            bytes += chunk.bytes.size();
        // Boundaries need no action here, since this loop holds no event between packages and the
        // stream has already crossed them.
        take_arrivals(stream, arrivals, on_cut, [](Boundary) {});
        arrivals.clear();
        // After a peak of 80 MiB in flight, this trims once 10 MiB or less is held.
        trim.after_batch(*channels.stats, bytes);
    }
}

}  // namespace daq::workers::packager
