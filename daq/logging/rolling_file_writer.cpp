/*
 * Passes log lines from the logging threads to a file through a bounded queue and one background
 * thread. The first file is opened before that thread starts, so a failure reaches the caller of
 * open; from then on the thread alone uses the file handle until shutdown has joined it. The mutex
 * guards the queue, the drop count and the stop flag, not the disk writes.
 */
#include "daq/logging/rolling_file_writer.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace logging {

// The name doubles as the period's identity: from 13:59 to 14:00 UTC the hourly ending goes from
// "-13" to "-14", and run rolls when the names differ.
std::string RollingFileWriter::file_name(int pid, std::time_t now, bool daily) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    return daily ? fmt::format("proc {}.{:%Y-%m-%d}", pid, utc)
                 : fmt::format("proc {}.{:%Y-%m-%d-%H}", pid, utc);
}

RollingFileWriter::RollingFileWriter(std::filesystem::path directory, bool daily)
    : directory_(std::move(directory)), daily_(daily) {}

std::expected<std::unique_ptr<RollingFileWriter>, Error> RollingFileWriter::open(
    std::filesystem::path directory, bool daily) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec)
        return std::unexpected(Error{Error::Kind::CreateLogDirectory, ec.message()});
    std::unique_ptr<RollingFileWriter> writer(new RollingFileWriter(std::move(directory), daily));
    auto opened = writer->roll_to(file_name(getpid(), std::time(nullptr), daily));
    if (!opened)
        return std::unexpected(opened.error());
    // Started last, because run writes to file_ without checking it. The destructor joins the
    // thread, so the raw pointer stays valid for it.
    writer->thread_ = std::thread([w = writer.get()] { w->run(); });
    return writer;
}

RollingFileWriter::~RollingFileWriter() {
    shutdown();
    if (file_)
        std::fclose(file_);
}

std::expected<void, Error> RollingFileWriter::roll_to(const std::string& name) {
    auto path = directory_ / name;
    // Append mode keeps the lines of an existing file with the same name.
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (!file)
        return std::unexpected(Error{Error::Kind::CreateLogDirectory, std::strerror(errno)});
    // The old file is closed only once the new one is open. After a failure the old name stays
    // too, so run tries again with its next batch.
    if (file_)
        std::fclose(file_);
    file_ = file;
    path_ = std::move(path);
    current_name_ = name;
    return {};
}

bool RollingFileWriter::write(std::string line) {
    {
        std::lock_guard lock(mutex_);
        // Lines that arrive after shutdown count as dropped too.
        if (stopping_ || queue_.size() >= kQueueCapacity) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(line));
    }
    wake_.notify_one();
    return true;
}

std::size_t RollingFileWriter::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void RollingFileWriter::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A second call, such as the destructor's after an explicit shutdown, finds nothing to join.
    if (thread_.joinable())
        thread_.join();
}

void RollingFileWriter::run() {
    std::vector<std::string> batch;
    for (;;) {
        bool stopping;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            batch.assign(std::make_move_iterator(queue_.begin()),
                         std::make_move_iterator(queue_.end()));
            queue_.clear();
            // Read under the same lock that emptied the queue. As write refuses lines once the
            // flag is set, this batch is then the last and nothing queued is left behind.
            stopping = stopping_;
        }
        // A failed roll keeps writing to the previous period's file.
        auto name = file_name(getpid(), std::time(nullptr), daily_);
        // The period is that of writing, so a line queued just before the hour can land in the
        // next file.
        if (name != current_name_)
            (void)roll_to(name);
        for (const auto& line : batch) {
            std::fwrite(line.data(), 1, line.size(), file_);
            std::fputc('\n', file_);
        }
        std::fflush(file_);
        batch.clear();
        if (stopping)
            return;
    }
}

}  // namespace logging
