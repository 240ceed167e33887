/*
 * Hands cycles to one worker thread through two flags and a result, guarded by mutex_ and
 * signalled on changed_: start raises requested_, run syncs both files and lowers it again, and
 * wait sleeps until then.
 */
#include "acq/storage/sync_cycle.hpp"

#include <unistd.h>

#include <cerrno>

namespace acq {

// thread_ is declared last in the class, so the mutex, the condition variable and the flags exist
// before run first touches them.
SyncCycle::SyncCycle(FileDescriptor data, FileDescriptor index)
    : data_(std::move(data)), index_(std::move(index)), thread_([this] { run(); }) {}

SyncCycle::~SyncCycle() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void SyncCycle::start() {
    {
        std::lock_guard lock(mutex_);
        requested_ = true;
        error_ = 0;
    }
    changed_.notify_all();
}

bool SyncCycle::running() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

int SyncCycle::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !requested_; });
    return error_;
}

void SyncCycle::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A cycle requested before stopping still runs: its caller may be waiting for it.
        changed_.wait(lock, [&] { return requested_ || stopping_; });
        if (!requested_)
            return;
        // The syncs run unlocked so that running can answer meanwhile; requested_ stays true until
        // their result is stored.
        lock.unlock();
        const int error = sync_both();
        lock.lock();
        error_ = error;
        requested_ = false;
        changed_.notify_all();
    }
}

int SyncCycle::sync_both() const {
    if (::fdatasync(data_.get()) != 0 || ::fdatasync(index_.get()) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

}  // namespace acq
