// Bytes that start partway into their buffer. What lies before them is either room left on
// purpose, so that a few bytes can be put in front without moving the rest (the package worker
// puts the bytes left over from its last cut right before a new chunk), or bytes already handed
// on (a batch of events keeps the memory it was cut from). Either way the bytes after the start
// are never copied to drop or gain a front.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace daq::util {

class OffsetBytes {
  public:
    using Buffer = std::vector<std::uint8_t>;

    OffsetBytes() = default;
    // A whole buffer is its bytes from offset 0.
    OffsetBytes(Buffer buffer, std::size_t start = 0)  // NOLINT: implicit, a buffer is bytes
        : buffer_(std::move(buffer)), start_(start <= buffer_.size() ? start : buffer_.size()) {}

    const std::uint8_t* data() const { return buffer_.data() + start_; }
    std::size_t size() const { return buffer_.size() - start_; }
    bool empty() const { return size() == 0; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size(); }
    std::span<const std::uint8_t> span() const { return {data(), size()}; }
    operator std::span<const std::uint8_t>() const { return span(); }  // NOLINT: implicit

    // How many bytes of the buffer lie before the bytes.
    std::size_t start() const { return start_; }
    // The memory the buffer holds, used or not.
    std::size_t capacity() const { return buffer_.capacity(); }
    // The buffer, with what lies before the bytes, for its memory to be reused.
    Buffer release() && {
        start_ = 0;
        return std::move(buffer_);
    }

    friend bool operator==(const OffsetBytes& a, const OffsetBytes& b) {
        return std::ranges::equal(a.span(), b.span());
    }

  private:
    Buffer buffer_;
    std::size_t start_ = 0;
};

}  // namespace daq::util
