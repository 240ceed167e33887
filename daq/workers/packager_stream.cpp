/*
 * Adopted board bytes collect in one buffer, from which a cut takes whole events and answers,
 * while bytes spoiled by a loss, a stream change or excessive length are dropped and counted. A
 * chunk is classified first, and its boundary is crossed before its own bytes are adopted, since
 * crossing discards what the buffer holds. While a skip reason is set, both cuts first look for
 * the next event stop word and return nothing until it arrives. The searched count must follow
 * each change at the buffer's front, or the next pass would start in the wrong place.
 */
#include "daq/workers/packager_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "daq/workers/log_targets.hpp"

namespace daq::workers::packager {

PackagerStream::~PackagerStream() {
    // The loop's span may be gone by now.
    span_ = nullptr;
    // The reason is worked out while the skip state is still set, and the bytes dropped here join
    // the garbage run that stop_skipping then logs.
    discard_buffer(held_reason(ByteDrop::Reset));
    stop_skipping();
}

Boundary PackagerStream::classify(const BoardChunk& chunk) const {
    // The stream number is compared first, so an end or gap flag on a replaced stream's chunk
    // cannot disturb the current stream.
    if (chunk.stream < stream_)
        return Boundary::Stale;
    if (chunk.stream > stream_)
        return Boundary::NewStream;
    if (chunk.stream_end)
        return Boundary::End;
    return chunk.gap_before ? Boundary::Gap : Boundary::None;
}

void PackagerStream::cross(Boundary boundary, const BoardChunk& chunk) {
    switch (boundary) {
        case Boundary::None:
            return;
        case Boundary::Stale:
            // These bytes never entered the buffer, so they are counted and released straight from
            // the chunk, which must not be adopted afterwards.
            stats_.discard(ByteDrop::Unterminated, chunk.bytes.size());
            return;
        case Boundary::NewStream:
            discard_buffer(held_reason(ByteDrop::Unterminated));
            stop_skipping();
            stream_ = chunk.stream;
            // classify reports a new stream ahead of a gap, so a loss before the stream's first
            // bytes has to be handled here.
            if (chunk.gap_before) {
                skipping_ = ByteDrop::Gap;
                stats_.add(stats_.stream_gaps);
            }
            return;
        case Boundary::End:
            // Data lost after the stream's last bytes cut its last package short.
            if (chunk.gap_before)
                stats_.add(stats_.stream_gaps);
            discard_buffer(held_reason(chunk.gap_before ? ByteDrop::Gap : ByteDrop::Unterminated));
            stop_skipping();
            return;
        case Boundary::Gap:
            stats_.add(stats_.stream_gaps);
            discard_buffer(held_reason(ByteDrop::Gap));
            stop_skipping();
            // Set last, because stop_skipping clears the reason.
            skipping_ = ByteDrop::Gap;
            return;
    }
}

void PackagerStream::adopt(util::OffsetBytes bytes) {
    buffer_.adopt(std::move(bytes));
}

Packages PackagerStream::cut() {
    if (skipping_ && !skip_to_next_package())
        return {};
    Packages cut = packages(buffer_.bytes(), config_, searched_);
    buffer_.consume(cut.consumed);
    searched_ = buffer_.size();
    std::erase_if(cut.events, [&](const Bytes& event) { return drop_if_oversized(event.size()); });
    drop_oversized_package();
    return cut;
}

EventBatch PackagerStream::cut_events(std::vector<Bytes>& answers) {
    EventBatch batch;
    if (skipping_ && !skip_to_next_package())
        return batch;
    find_packages(buffer_.bytes(), config_, searched_, bounds_);
    const auto bytes = buffer_.bytes();
    // Answers are copied out before take_front, which may give the memory behind these ranges
    // away.
    for (const PackageRange& answer : bounds_.answers)
        answers.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(answer.from),
                             bytes.begin() + static_cast<std::ptrdiff_t>(answer.to));
    if (bounds_.events.empty()) {
        buffer_.consume(bounds_.consumed);
    } else {
        util::OffsetBytes taken = buffer_.take_front(bounds_.consumed);
        // The ranges count from the buffer's first live byte, which lies this far into the
        // released memory.
        const std::size_t first = taken.start();
        Bytes memory = std::move(taken).release();
        // Answers between the events leave the batch: the events close up.
        std::uint8_t* const events = memory.data() + first;
        batch.sizes.reserve(bounds_.events.size());
        std::size_t end = 0;
        // With events at [0, 100) and [110, 200) around a 10-byte answer, the second event moves
        // down to 100, the sizes become 100 and 90, and end stops at 190. Source and target can
        // overlap, hence memmove.
        for (const PackageRange& event : bounds_.events) {
            const std::size_t size = event.to - event.from;
            if (drop_if_oversized(size))
                continue;
            if (event.from != end)
                std::memmove(events + end, events + event.from, size);
            end += size;
            batch.sizes.push_back(size);
        }
        memory.resize(first + end);
        batch.bytes = util::OffsetBytes(std::move(memory), first);
    }
    searched_ = buffer_.size();
    drop_oversized_package();
    return batch;
}

bool PackagerStream::skip_to_next_package() {
    const auto bytes = buffer_.bytes();
    const auto& word = config_.event_stop_word;
    // An empty stop word matches at once with nothing skipped; the emptiness test below also keeps
    // word.size() - 1 from wrapping around.
    const auto at = std::search(bytes.begin(), bytes.end(),
                                std::boyer_moore_horspool_searcher(word.begin(), word.end()));
    if (at == bytes.end() && !word.empty()) {
        // Keeps what may be the start of a stop word split across arrivals.
        const std::size_t keep = std::min(bytes.size(), word.size() - 1);
        // With a 4-byte stop word and 10 bytes held, 3 stay and 7 are dropped.
        const std::size_t dropped = bytes.size() - keep;
        drop(*skipping_, dropped);
        buffer_.consume(dropped);
        searched_ = 0;
        return false;
    }
    const auto skipped = static_cast<std::size_t>(at - bytes.begin()) + word.size();
    // Dropped before stop_skipping, so that a garbage run is logged with its last bytes and stop
    // word included.
    drop(*skipping_, skipped);
    buffer_.consume(skipped);
    searched_ = 0;
    stop_skipping();
    return true;
}

void PackagerStream::drop_oversized_package() {
    // An unfinished package that has already reached the limit can only end above it. With a limit
    // of 1000 and a 4-byte stop word, 1000 held bytes lead to 997 dropped and 3 kept.
    const std::size_t held = buffer_.size();
    const std::size_t word = config_.event_stop_word.size();
    // From that size on, any event stop word ends an event, as it does when skipping.
    if (held < std::max(max_event_size_, kMaxAnswerLength + word) || skipping_)
        return;
    const std::size_t keep = word == 0 ? 0 : std::min(held, word - 1);
    // The tail moves to a buffer of its own, so the memory the garbage grew to goes now.
    const auto bytes = buffer_.bytes();
    const Bytes tail(bytes.end() - static_cast<std::ptrdiff_t>(keep), bytes.end());
    drop(ByteDrop::Oversized, held - keep);
    buffer_.clear();
    buffer_.append(tail);
    searched_ = 0;
    // The run is not logged yet: it keeps growing until the skip ends.
    skipping_ = ByteDrop::Oversized;
}

bool PackagerStream::drop_if_oversized(std::size_t event_size) {
    if (event_size <= max_event_size_)
        return false;
    drop(ByteDrop::Oversized, event_size);
    log_garbage();
    return true;
}

void PackagerStream::stop_skipping() {
    skipping_.reset();
    log_garbage();
}

void PackagerStream::log_garbage() {
    constexpr auto kLevel = logging::Level::Warn;
    if (garbage_run_ > 0 && logging::enabled(kLevel, kPackagerTarget))
        logging::emit(kLevel, kPackagerTarget,
                      fmt::format("Dropped {} bytes of board data: an event longer than the "
                                  "largest event size of {} bytes, up to and including the "
                                  "next event stop word",
                                  garbage_run_, max_event_size_),
                      {}, span_);
    // Reset even when the log level is off, so the next run starts from zero.
    garbage_run_ = 0;
}

ByteDrop PackagerStream::held_reason(ByteDrop otherwise) const {
    return skipping_ == ByteDrop::Oversized ? ByteDrop::Oversized : otherwise;
}

void PackagerStream::discard_buffer(ByteDrop reason) {
    drop(reason, buffer_.size());
    buffer_.clear();
    searched_ = 0;
}

void PackagerStream::drop(ByteDrop reason, std::size_t count) {
    // This also lowers the bytes in flight, so a byte must pass through here only once.
    stats_.discard(reason, count);
    if (reason == ByteDrop::Oversized)
        garbage_run_ += count;
}

}  // namespace daq::workers::packager
