// A raw event read as big-endian 16-bit words, without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace acq {

class BigEndianWords {
  public:
    // Words of `bytes`; a trailing odd byte is not part of any word.
    explicit BigEndianWords(std::span<const std::uint8_t> bytes)
        : bytes_(bytes.data()), count_(bytes.size() / 2) {}

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // Word k: byte 2k is the high byte, byte 2k+1 the low byte. k must be below size().
    std::uint16_t operator[](std::size_t k) const {
        return static_cast<std::uint16_t>((bytes_[2 * k] << 8) | bytes_[2 * k + 1]);
    }

    // The words [offset, offset + count); the range must lie inside this view.
    BigEndianWords sub(std::size_t offset, std::size_t count) const {
        return BigEndianWords(bytes_ + 2 * offset, count);
    }

  private:
    BigEndianWords(const std::uint8_t* bytes, std::size_t count) : bytes_(bytes), count_(count) {}

    const std::uint8_t* bytes_;
    std::size_t count_;
};

}  // namespace acq
