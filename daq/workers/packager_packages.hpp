// Cutting the board's byte stream into packages at the stop words.
//
// A package is the run of stream bytes from the end of the previous package up to and including
// the stop word that ends it. A stop-word occurrence at position i, with `last` the end of the
// previous package, decides by position alone: with d = i + |A| - min(last, i), an event stop
// word ends an event when d > 16, an answer stop word ends an answer when d <= 16. The event test
// comes first, the scan moves on one byte after a cut, and a pass re-searches the last
// max(|E|, |A|) bytes of the previous pass so a stop word split across arrivals is found.
// An answer stop word found inside the event stop word just used, ending before that event's
// end, cuts nothing (it would end before the package starts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "daq/util/offset_bytes.hpp"
#include "daq/workers/packager_config.hpp"

namespace daq::workers::packager {

// Answers are at most this long, stop word included.
inline constexpr std::size_t kMaxAnswerLength = 16;

struct Packages {
    std::vector<Bytes> answers;  // in stream order
    std::vector<Bytes> events;   // in stream order
    std::size_t consumed = 0;    // bytes taken from the front of the buffer
};

// Where packages lie in a buffer: [from, to).
struct PackageRange {
    std::size_t from = 0;
    std::size_t to = 0;
};
struct PackageBounds {
    std::vector<PackageRange> answers;  // in stream order
    std::vector<PackageRange> events;   // in stream order
    std::size_t consumed = 0;           // bytes taken from the front of the buffer
};

// One cutting pass over `buffer`, whose first `searched` bytes were searched by the previous
// pass: where its packages lie (`bounds` is cleared first, so its memory serves every pass).
// Candidates are found with memchr on the stop words' first bytes; only positions where a stop
// word can decide anything are searched for it.
void find_packages(std::span<const std::uint8_t> buffer, const PackagerConfig& config,
                   std::size_t searched, PackageBounds& bounds);

// The same pass, with copies of the packages.
Packages packages(std::span<const std::uint8_t> buffer, const PackagerConfig& config,
                  std::size_t searched);

// The packager's stream buffer: bytes are appended at the back and consumed from the front.
// Consumed bytes are reclaimed by moving the live tail to the front only once they outnumber
// it, so every byte is moved a bounded number of times however small the arrivals are.
class PackageBuffer {
  public:
    void append(std::span<const std::uint8_t> bytes);
    // Appends an arrival's bytes. When the bytes held fit in the room before them, they are put
    // there and the arrival's buffer becomes this one's memory: the arrival is not copied.
    void adopt(util::OffsetBytes arrival);
    void consume(std::size_t count);
    // Consumes the first `count` bytes and hands them over. When the bytes left behind are
    // the fewer, those are moved to a buffer of their own and the taken ones keep the memory,
    // with what lay before them.
    util::OffsetBytes take_front(std::size_t count);
    void clear();

    std::span<const std::uint8_t> bytes() const {
        return {data_.data() + head_, data_.size() - head_};
    }
    std::size_t size() const { return data_.size() - head_; }
    bool empty() const { return size() == 0; }

  private:
    static constexpr std::size_t kKeptCapacity = std::size_t{4} << 20;

    void keep_spare(Bytes buffer);

    std::vector<std::uint8_t> data_;
    std::size_t head_ = 0;  // consumed bytes at the front of data_
    // The memory the bytes left over from a handed-over front move to. It comes back when the
    // next arrival is adopted, so a leftover never takes a buffer of the pool, which would then
    // be zeroed again for the reader's next chunk.
    Bytes spare_;
};

}  // namespace daq::workers::packager
