#include "acq/storage/write_behind.hpp"

#include <cerrno>

#include "acq/storage/file_io.hpp"

namespace acq {

WriteBehind::WriteBehind(FileDescriptor file)
    : file_(std::move(file)), thread_([this] { run(); }) {}

WriteBehind::~WriteBehind() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void WriteBehind::submit(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({bytes, offset});
        ++submitted_;
    }
    changed_.notify_all();
}

bool WriteBehind::wait_done(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    if (failure_.load(std::memory_order_relaxed) != 0 && done() < count) {
        failure_.store(0, std::memory_order_release);  // the writer tries the failed write again
        changed_.notify_all();
    }
    changed_.wait(lock, [&] { return done() >= count || stopped(); });
    if (done() >= count)
        return true;
    errno = failure_.load(std::memory_order_relaxed);
    return false;
}

void WriteBehind::take_back(std::uint64_t first) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !writing_; });
    while (submitted_ > first && submitted_ > done()) {
        queue_.pop_back();
        --submitted_;
    }
    if (queue_.empty())
        failure_.store(0, std::memory_order_release);  // nothing left to stand at
}

void WriteBehind::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !stopped()); });
        if (stopping_)
            return;
        const Write next = queue_.front();
        writing_ = true;
        lock.unlock();
        const bool written = write(next);
        const int error = errno;
        lock.lock();
        writing_ = false;
        if (written) {
            queue_.pop_front();
            done_.fetch_add(1, std::memory_order_release);
        } else {
            failure_.store(error != 0 ? error : EIO, std::memory_order_release);
        }
        changed_.notify_all();
    }
}

// A file system may refuse some direct writes (a write cut short at a file size limit leaves an
// unaligned rest) or all of them although it took the flag: those go through the page cache.
bool WriteBehind::write(const Write& write) {
    if (write_all_at(file_, write.bytes, {}, write.offset))
        return true;
    if (errno != EINVAL || !set_direct_io(file_, false))
        return false;
    refused_.store(true, std::memory_order_release);
    const bool written = write_all_at(file_, write.bytes, {}, write.offset).has_value();
    const int error = errno;
    (void)set_direct_io(file_, true);
    errno = error;
    return written;
}

}  // namespace acq
