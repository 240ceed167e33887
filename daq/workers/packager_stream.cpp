#include "daq/workers/packager_stream.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace daq::workers::packager {

PackagerStream::~PackagerStream() {
    stats_.discard(ByteDrop::Reset, buffer_.size());
}

Boundary PackagerStream::classify(const BoardChunk& chunk) const {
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
            stats_.discard(ByteDrop::Unterminated, chunk.bytes.size());
            return;
        case Boundary::NewStream:
            discard_buffer(ByteDrop::Unterminated);
            stream_ = chunk.stream;
            skipping_ = chunk.gap_before;
            if (skipping_)
                stats_.add(stats_.stream_gaps);
            return;
        case Boundary::End:
            // Data lost after the stream's last bytes cut its last package short.
            if (chunk.gap_before)
                stats_.add(stats_.stream_gaps);
            discard_buffer(chunk.gap_before ? ByteDrop::Gap : ByteDrop::Unterminated);
            skipping_ = false;
            return;
        case Boundary::Gap:
            stats_.add(stats_.stream_gaps);
            discard_buffer(ByteDrop::Gap);
            skipping_ = true;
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
    return cut;
}

EventBatch PackagerStream::cut_events(std::vector<Bytes>& answers) {
    EventBatch batch;
    if (skipping_ && !skip_to_next_package())
        return batch;
    find_packages(buffer_.bytes(), config_, searched_, bounds_);
    const auto bytes = buffer_.bytes();
    for (const PackageRange& answer : bounds_.answers)
        answers.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(answer.from),
                             bytes.begin() + static_cast<std::ptrdiff_t>(answer.to));
    if (bounds_.events.empty()) {
        buffer_.consume(bounds_.consumed);
    } else {
        util::OffsetBytes taken = buffer_.take_front(bounds_.consumed);
        const std::size_t first = taken.start();
        Bytes memory = std::move(taken).release();
        // Answers between the events leave the batch: the events close up.
        std::uint8_t* const events = memory.data() + first;
        batch.sizes.reserve(bounds_.events.size());
        std::size_t end = 0;
        for (const PackageRange& event : bounds_.events) {
            const std::size_t size = event.to - event.from;
            if (event.from != end)
                std::memmove(events + end, events + event.from, size);
            end += size;
            batch.sizes.push_back(size);
        }
        memory.resize(first + end);
        batch.bytes = util::OffsetBytes(std::move(memory), first);
    }
    searched_ = buffer_.size();
    return batch;
}

bool PackagerStream::skip_to_next_package() {
    const auto bytes = buffer_.bytes();
    const auto& word = config_.event_stop_word;
    const auto at = std::search(bytes.begin(), bytes.end(),
                                std::boyer_moore_horspool_searcher(word.begin(), word.end()));
    if (at == bytes.end() && !word.empty()) {
        // Keeps what may be the start of a stop word split across arrivals.
        const std::size_t keep = std::min(bytes.size(), word.size() - 1);
        const std::size_t dropped = bytes.size() - keep;
        stats_.discard(ByteDrop::Gap, dropped);
        buffer_.consume(dropped);
        searched_ = 0;
        return false;
    }
    const auto skipped = static_cast<std::size_t>(at - bytes.begin()) + word.size();
    stats_.discard(ByteDrop::Gap, skipped);
    buffer_.consume(skipped);
    searched_ = 0;
    skipping_ = false;
    return true;
}

void PackagerStream::discard_buffer(ByteDrop reason) {
    stats_.discard(reason, buffer_.size());
    buffer_.clear();
    searched_ = 0;
}

}  // namespace daq::workers::packager
