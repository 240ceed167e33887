// Byte buffers handed back once used, for the next user to fill: the recording path passes
// its bytes from thread to thread in buffers of about a hundred kilobytes, and reusing a few of
// them spares the allocator mapping and faulting in fresh memory for every one. The pool keeps
// a handful of buffers of bounded size, so what it holds while idle stays small.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace daq::util {

class BufferPool {
  public:
    using Buffer = std::vector<std::uint8_t>;

    static constexpr std::size_t kKeptBuffers = 32;
    static constexpr std::size_t kMinKeptCapacity = std::size_t{16} << 10;
    static constexpr std::size_t kMaxKeptCapacity = std::size_t{256} << 10;

    // An empty buffer: with the memory of one given back earlier when there is one.
    Buffer take() {
        Buffer buffer = take_kept();
        buffer.clear();
        return buffer;
    }

    // A buffer of `size` bytes to be overwritten: with the memory of one given back earlier
    // when there is one, whose old bytes it may still hold. Only what it must grow by is
    // zeroed, so a buffer filled by a system call is not cleared first on every use.
    Buffer take_sized(std::size_t size) {
        Buffer buffer = take_kept();
        buffer.resize(size);
        return buffer;
    }

    // Keeps the buffer's memory for a later take, unless the pool is full or the buffer too
    // small to be worth it or too large to keep idle.
    void give(Buffer buffer) {
        if (buffer.capacity() < kMinKeptCapacity || buffer.capacity() > kMaxKeptCapacity)
            return;
        std::lock_guard lock(mutex_);
        if (free_.size() < kKeptBuffers)
            free_.push_back(std::move(buffer));
    }

    // The pool the recording path shares: the reader's chunks, the package worker's buffer and
    // the batches of events all come from it and go back to it.
    static BufferPool& board_bytes() {
        static BufferPool pool;
        return pool;
    }

  private:
    Buffer take_kept() {
        std::lock_guard lock(mutex_);
        if (free_.empty())
            return {};
        Buffer buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
    }

    std::mutex mutex_;
    std::vector<Buffer> free_;
};

}  // namespace daq::util
