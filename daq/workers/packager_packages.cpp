/*
 * Finds where answers and events end in the buffered bytes, and holds those bytes between
 * arrivals. The search yields only ranges and the number of bytes consumed; a separate function
 * copies the ranges out for callers that want each package on its own. In the buffer the live
 * bytes run from head_ to the end of data_, so removing from the front mostly just advances head_.
 * Appending, adopting and taking are arranged to copy the smaller side where they can, and one
 * spare buffer is kept for reuse.
 */
#include "daq/workers/packager_packages.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "daq/util/buffer_pool.hpp"

namespace daq::workers::packager {

namespace {

// Stands for "not found"; a real position is always smaller than the buffer size.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Finds full occurrences of one stop word in the buffer.
class WordFinder {
  public:
    WordFinder(std::span<const std::uint8_t> buffer, std::span<const std::uint8_t> word)
        : buffer_(buffer), word_(word) {}

    std::size_t size() const { return word_.size(); }

    // The first start position in [from, limit) of an occurrence that lies wholly in the
    // buffer, or kNone. An empty word occurs at every position.
    std::size_t find(std::size_t from, std::size_t limit) const {
        // Keeps the unsigned subtraction below from wrapping round.
        if (word_.size() > buffer_.size())
            return kNone;
        // One past the last start at which the whole word fits: a 4-byte word in 10 bytes can
        // start at 6 at the latest, so end is at most 7.
        const std::size_t end = std::min(limit, buffer_.size() - word_.size() + 1);
        if (word_.empty())
            return from < end ? from : kNone;
        const std::uint8_t* base = buffer_.data();
        while (from < end) {
            const void* hit = std::memchr(base + from, word_[0], end - from);
            if (!hit)
                return kNone;
            const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
            // The first byte is already matched by memchr, so only the rest is compared.
            if (std::memcmp(base + at + 1, word_.data() + 1, word_.size() - 1) == 0)
                return at;
            from = at + 1;
        }
        return kNone;
    }

  private:
    std::span<const std::uint8_t> buffer_;
    std::span<const std::uint8_t> word_;
};

Bytes copy_range(std::span<const std::uint8_t> buffer, std::size_t from, std::size_t to) {
    return Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(from),
                 buffer.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

// d = i + |A| - min(last, i) grows with i, so the positions split at a threshold: before it
// (d <= 16) only the answer stop word can cut, from it on (d > 16) only the event stop word.
// Each region is searched for its own word alone.
void find_packages(std::span<const std::uint8_t> buffer, const PackagerConfig& config,
                   std::size_t searched, PackageBounds& result) {
    const WordFinder event(buffer, config.event_stop_word);
    const WordFinder answer(buffer, config.answer_stop_word);
    const std::size_t n = buffer.size();
    const std::size_t window = std::max(event.size(), answer.size());
    result.answers.clear();
    result.events.clear();
    std::size_t last = 0;
    // Steps back by the longer stop word, so that one split between two arrivals is still found.
    // With 100 bytes searched and words of 4 and 2 bytes, the search resumes at 96.
    std::size_t i = searched > window ? searched - window : 0;
    while (i < n) {
        // First position with d > 16.
        const std::size_t threshold =
            answer.size() > kMaxAnswerLength ? 0 : last + kMaxAnswerLength + 1 - answer.size();
        // With a 2-byte answer word and last at 0 the threshold is 15: a word at 14 ends a 16-byte
        // answer, while one at 15 would make 17 bytes and is not looked for.
        if (i < threshold) {
            const std::size_t at = answer.find(i, threshold);
            if (at == kNone) {
                i = threshold;
                continue;
            }
            const std::size_t end = at + answer.size();
            // The search goes on one byte after a hit, so it can meet an answer word inside the
            // event stop word just cut. If that event ended at 24, a 2-byte hit at 21 ends at 23
            // and is passed over.
            if (end >= last) {
                result.answers.push_back({last, end});
                last = end;
            }
            i = at + 1;
            continue;
        }
        const std::size_t at = event.find(i, n);
        if (at == kNone)
            break;
        const std::size_t end = at + event.size();
        result.events.push_back({last, end});
        last = end;
        i = at + 1;
    }
    // Bytes after the last cut belong to an unfinished package and must stay buffered.
    result.consumed = last;
}

Packages packages(std::span<const std::uint8_t> buffer, const PackagerConfig& config,
                  std::size_t searched) {
    PackageBounds bounds;
    find_packages(buffer, config, searched, bounds);
    Packages result;
    for (const PackageRange& range : bounds.answers)
        result.answers.push_back(copy_range(buffer, range.from, range.to));
    for (const PackageRange& range : bounds.events)
        result.events.push_back(copy_range(buffer, range.from, range.to));
    result.consumed = bounds.consumed;
    return result;
}

void PackageBuffer::append(std::span<const std::uint8_t> bytes) {
    // Moves the live bytes down only when the dead front is at least as long, so no more is moved
    // than is dropped: with head_ at 600 of 1000, 400 bytes move; at 300, none do.
    if (head_ > 0 && head_ >= data_.size() - head_) {
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void PackageBuffer::adopt(util::OffsetBytes arrival) {
    const std::size_t held = size();
    // The held bytes don't fit in the free room before the arrival's data, so the arrival is
    // copied behind them instead.
    if (held > arrival.start()) {
        append(arrival.span());
        util::BufferPool::board_bytes().give(std::move(arrival).release());
        return;
    }
    // The held bytes go directly before the new ones: 100 held and a start of 4096 give a head of
    // 3996, and only those 100 are copied.
    const std::size_t head = arrival.start() - held;
    Bytes buffer = std::move(arrival).release();
    std::copy(data_.begin() + static_cast<std::ptrdiff_t>(head_), data_.end(),
              buffer.begin() + static_cast<std::ptrdiff_t>(head));
    // Must follow the copy above, which still reads the old data_.
    keep_spare(std::exchange(data_, std::move(buffer)));
    head_ = head;
}

util::OffsetBytes PackageBuffer::take_front(std::size_t count) {
    count = std::min(count, size());
    const std::size_t rest = size() - count;
    const auto from = data_.begin() + static_cast<std::ptrdiff_t>(head_);
    // Copies the smaller part. Taking 900 of 1000 bytes moves the buffer itself out and copies the
    // remaining 100 to the spare one; taking 300 copies those 300.
    if (rest <= count) {
        Bytes left = std::exchange(spare_, {});
        left.assign(from + static_cast<std::ptrdiff_t>(count), data_.end());
        Bytes taken = std::exchange(data_, std::move(left));
        taken.resize(head_ + count);
        // The taken buffer keeps its dead front, described by the old head_, while the remaining
        // bytes start at 0 in theirs.
        return util::OffsetBytes(std::move(taken), std::exchange(head_, 0));
    }
    util::OffsetBytes taken(Bytes(from, from + static_cast<std::ptrdiff_t>(count)));
    consume(count);
    return taken;
}

void PackageBuffer::consume(std::size_t count) {
    head_ += std::min(count, size());
    // Once empty, the buffer starts again at 0 rather than growing behind a dead front.
    if (head_ == data_.size())
        clear();
}

void PackageBuffer::keep_spare(Bytes buffer) {
    buffer.clear();
    // A larger buffer is freed on return, and any earlier spare stays.
    if (buffer.capacity() <= kKeptCapacity)
        spare_ = std::move(buffer);
}

void PackageBuffer::clear() {
    // A buffer that grew for one long package does not keep that size for good.
    if (data_.capacity() > kKeptCapacity)
        std::vector<std::uint8_t>().swap(data_);
    data_.clear();
    head_ = 0;
}

}  // namespace daq::workers::packager
