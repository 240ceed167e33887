/*
 * Glues numbered board packages into whole events and sends them on. Each pass waits for chunks,
 * tells the assembler the time, has the stream cut every chunk and feeds the event packages to the
 * assembler one by one; an event found complete comes back as a return value and is sent at once.
 * Bytes the assembler drops gather in its own tallies, which the loop moves to the shared counters
 * after each step.
 */
#include "daq/workers/falun_packager.hpp"

#include <cstdlib>

#include "logging/log.hpp"

namespace daq::workers::packager {

namespace asio = boost::asio;

// Does not check the length; `add` does so before calling. Bytes 3 to 5 of 0xA1, 0xB2, 0x34 give
// 0x1234, which is 4660.
std::uint16_t falun_package_counter(std::span<const std::uint8_t> package) {
    return static_cast<std::uint16_t>((package[3] & 0x0F) << 12 | (package[4] & 0x0F) << 8 |
                                      package[5]);
}

std::optional<Bytes> FalunAssembler::arrival(Clock::time_point now) {
    std::optional<Bytes> complete;
    // A pause of exactly 50 ms still continues the event. No timer runs, so an event ended by a
    // pause stays here until the next data comes.
    if (now - arrival_ > kFalunPause) {
        reference_.reset();
        losing_ = false;
        end_garbage();
        if (!event_.empty())
            complete = std::exchange(event_, Bytes());
    }
    arrival_ = now;
    return complete;
}

std::optional<Bytes> FalunAssembler::add(const Bytes& package) {
    if (package.size() < kFalunMinPackageLength) {
        short_ += package.size();
        return std::nullopt;
    }
    const std::uint16_t counter = falun_package_counter(package);
    if (!reference_)
        reference_ = counter;
    // Measured from the event's first package, not the latest: with reference 100, counter 1600
    // still joins and 1601 starts a new event. A package that has just set the reference differs
    // by 0 and joins too.
    if (std::abs(int{counter} - int{*reference_}) <= kFalunCounterTolerance) {
        if (losing_) {
            lost_ += package.size();
        } else if (garbage_) {
            *garbage_ += package.size();
            oversized_ += package.size();
        } else if (event_.size() + package.size() > max_event_size_) {
            // The tally takes the bytes assembled so far along with this package; from here on the
            // set size sends the event's later packages to the branch above.
            garbage_ = event_.size() + package.size();
            oversized_ += *garbage_;
            event_.clear();
        } else {
            event_.insert(event_.end(), package.begin(), package.end());
        }
        return std::nullopt;
    }
    reference_ = counter;
    losing_ = false;
    const bool was_garbage = garbage_.has_value();
    end_garbage();
    Bytes previous = std::exchange(event_, package);
    // A garbage event was emptied when it outgrew the limit, so there is no previous event to
    // give.
    if (was_garbage)
        return std::nullopt;
    return previous;
}

std::size_t FalunAssembler::lose() {
    const std::size_t size = event_.size();
    event_.clear();
    // The reference is kept so that later packages of the lost event are known by their counters.
    // Without a reference no event was in progress, and the next package starts one normally.
    losing_ = reference_.has_value();
    end_garbage();
    return size;
}

std::optional<Bytes> FalunAssembler::finish() {
    reference_.reset();
    losing_ = false;
    end_garbage();
    if (event_.empty())
        return std::nullopt;
    return std::exchange(event_, Bytes());
}

void FalunAssembler::end_garbage() {
    if (garbage_)
        oversized_event_ = std::exchange(garbage_, std::nullopt);
}

asio::awaitable<void> run_falun_loop(const PackagerConfig& config, const PackagerChannels& channels,
                                     const logging::Span& span) {
    PackagerStream stream(config, *channels.stats, channels.max_event_size, &span);
    FalunAssembler assembler(FalunAssembler::Clock::now(), channels.max_event_size);
    // The event being assembled is board data in flight: discarded with the task, it counts
    // as discarded by the reconfiguration or reset that aborted the task.
    struct CountAssembled {
        FalunAssembler& assembler;
        PipelineStats& stats;
        // Declared after the assembler, so it is destroyed first and can still ask it for the
        // size.
        ~CountAssembled() { stats.discard(ByteDrop::Reset, assembler.lose()); }
    } count_assembled{assembler, *channels.stats};
    PipelineStats& stats = *channels.stats;
    // Counts what the assembler dropped, and logs an oversized event once it has ended.
    auto count_dropped = [&] {
        stats.discard(ByteDrop::ShortPackage, assembler.take_short());
        stats.discard(ByteDrop::Gap, assembler.take_lost());
        stats.discard(ByteDrop::Oversized, assembler.take_oversized());
        if (auto size = assembler.take_oversized_event())
            log_in(span, logging::Level::Warn,
                   "Dropped {} bytes of board data: an event assembled from packages past the "
                   "largest event size of {} bytes",
                   *size, channels.max_event_size);
    };
    auto on_cut = [&](PackagerStream& cutting) {
        Packages cut = cutting.cut();
        for (const Bytes& package : cut.events) {
            if (auto event = assembler.add(package))
                send_event(std::move(*event), channels);
            // Done after each package because the assembler remembers the size of one ended
            // oversized event, and a second would overwrite it.
            count_dropped();
        }
        send_answers(std::move(cut.answers), channels);
    };
    auto on_boundary = [&](Boundary boundary) {
        if (boundary == Boundary::Gap)
            stats.discard(ByteDrop::Gap, assembler.lose());
        else if (boundary == Boundary::End || boundary == Boundary::NewStream)
            if (auto event = assembler.finish())
                send_event(std::move(*event), channels);
        count_dropped();
    };
    std::vector<BoardChunk> arrivals;
    for (;;) {
        if (board_bytes_finished(channels.data_rx)) {
            log_in(span, logging::Level::Debug, "Falun packager stopped");
            co_return;
        }
        co_await yield_once();
        if (co_await await_data(channels.data_rx, arrivals) == Arrival::Aborted)
            co_return;
        // Empty here means the channel closed; the check at the top then ends the loop.
        if (arrivals.empty())
            continue;
        // Comes before the cutting, so that new packages cannot join an event the pause has ended.
        if (auto event = assembler.arrival(FalunAssembler::Clock::now()))
            send_event(std::move(*event), channels);
        count_dropped();
        take_arrivals(stream, arrivals, on_cut, on_boundary);
    }
}

}  // namespace daq::workers::packager
