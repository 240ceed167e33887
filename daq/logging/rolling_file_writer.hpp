// Writes log lines to "proc <pid>.<period>" files on a background thread.
//
// Lines are queued (at most `kQueueCapacity`; further lines are dropped, so logging never
// waits on the disk) and written by one thread, which starts a new file whenever the UTC hour
// (or day) changes. Old files are never deleted.
// Thread-safe: `write` may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "daq/logging/error.hpp"

namespace logging {

class RollingFileWriter {
  public:
    static constexpr std::size_t kQueueCapacity = 128000;

    // Creates the directory and the current period's file; fails with CreateLogDirectory.
    static std::expected<std::unique_ptr<RollingFileWriter>, Error> open(
        std::filesystem::path directory, bool daily);

    ~RollingFileWriter();
    RollingFileWriter(const RollingFileWriter&) = delete;
    RollingFileWriter& operator=(const RollingFileWriter&) = delete;

    // Queues one line (without its line feed); false when the queue was full and it was dropped.
    bool write(std::string line);
    // Writes out everything queued, then stops the thread; later lines are dropped.
    void shutdown();

    const std::filesystem::path& current_path() const { return path_; }
    std::size_t dropped() const;

    // "proc <pid>.<YYYY-MM-DD-HH>" (hourly) or "proc <pid>.<YYYY-MM-DD>" (daily), UTC.
    static std::string file_name(int pid, std::time_t now, bool daily);

  private:
    RollingFileWriter(std::filesystem::path directory, bool daily);
    std::expected<void, Error> roll_to(const std::string& name);
    void run();

    std::filesystem::path directory_;
    bool daily_;
    std::filesystem::path path_;
    std::string current_name_;
    std::FILE* file_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::size_t dropped_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace logging
