// Makes a chunk durable on a thread of its own: a cycle syncs the data file, then the index
// file, while the thread that writes the chunk goes on writing. The writer keeps the index file
// unchanged while a cycle runs (new entries wait), so what the cycle syncs of the index names
// only data synced before it. One thread starts, polls and waits; the syncs run on the cycle's
// own thread, made once and reused for every cycle.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "acq/storage/file_descriptor.hpp"

namespace acq {

class SyncCycle {
  public:
    // Syncs `data` and `index`: descriptors of its own (dups), so closing the writer's does not
    // pull a file from under a sync in progress.
    SyncCycle(FileDescriptor data, FileDescriptor index);
    // Waits for a cycle in progress.
    ~SyncCycle();
    SyncCycle(const SyncCycle&) = delete;
    SyncCycle& operator=(const SyncCycle&) = delete;

    // Begins a cycle; one must not be running.
    void start();
    // True from start until the cycle's syncs are done.
    bool running() const;
    // Waits for the cycle started last to end: 0, or the errno of the sync that failed (the
    // index is not synced after a failed data sync). 0 when none was started.
    int wait();

  private:
    void run();
    int sync_both() const;

    const FileDescriptor data_;
    const FileDescriptor index_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;  // a cycle was started and has not ended
    bool stopping_ = false;
    int error_ = 0;  // of the cycle that ended last
    std::thread thread_;
};

}  // namespace acq
