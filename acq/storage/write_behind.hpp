// Writes buffers to one file on a thread of its own, one write at a time in the order they were
// handed over, so the thread that fills them goes on filling the next one while the disk writes
// (a direct write waits for the disk). A write that fails stops the queue there: it and the
// writes after it wait, the next wait tries them again, so nothing handed over is skipped or
// written out of order, and the caller can take back writes not yet started.
// A direct write the file system refuses (EINVAL) goes through the page cache instead.
// One thread hands over, waits and takes back; the writes run on the writer's own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include "acq/storage/file_descriptor.hpp"

namespace acq {

class WriteBehind {
  public:
    // Writes to `file`: a descriptor of its own (a dup), so closing the caller's does not pull
    // the file from under a write in progress.
    explicit WriteBehind(FileDescriptor file);
    // Waits for the write in progress; writes not yet started are dropped.
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Hands over the write of `bytes` at `offset`; the memory stays untouched until it is done.
    // The writes are numbered from 0 in the order handed over.
    void submit(std::span<const std::uint8_t> bytes, std::uint64_t offset);

    // How many writes were handed over (and not taken back), and how many of them are done:
    // always the first ones.
    std::uint64_t submitted() const { return submitted_; }
    std::uint64_t done() const { return done_.load(std::memory_order_acquire); }
    // True while the queue stands at a failed write.
    bool stopped() const { return failure_.load(std::memory_order_acquire) != 0; }

    // Waits until the first `count` writes are done: true. After a failure the failed write is
    // tried again first; false when a write fails (errno tells why).
    bool wait_done(std::uint64_t count);

    // Takes back the writes numbered `first` and later that have not started; those done stay
    // done. Waits for a write in progress.
    void take_back(std::uint64_t first);

    // True once the file system refused a direct write (EINVAL), which then went through the
    // page cache.
    bool refused() const { return refused_.load(std::memory_order_acquire); }

  private:
    struct Write {
        std::span<const std::uint8_t> bytes;
        std::uint64_t offset;
    };

    void run();
    bool write(const Write& write);

    const FileDescriptor file_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Write> queue_;  // writes not done, the first at done_
    bool writing_ = false;     // the first of queue_ is being written
    bool stopping_ = false;
    std::uint64_t submitted_ = 0;
    std::atomic<std::uint64_t> done_ = 0;
    std::atomic<int> failure_ = 0;  // the errno the queue stopped at; 0 while it runs
    std::atomic<bool> refused_ = false;
    std::thread thread_;
};

}  // namespace acq
