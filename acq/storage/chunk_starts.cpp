/*
 * Stamps a directory and keeps one list of chunk starts under that stamp. A reader takes the stamp
 * before it reads, passes it to load, and hands the same stamp to store afterwards. If the
 * directory changes meanwhile, later stamps differ and load falls back to {0}.
 */
#include "acq/storage/chunk_starts.hpp"

#include <sys/stat.h>

#include <ctime>

namespace acq {
namespace {

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

std::optional<DirectoryStamp> settled_stamp(const std::filesystem::path& directory) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return std::nullopt;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    DirectoryStamp stamp{status.st_dev, status.st_ino, nanoseconds(status.st_mtim),
                         nanoseconds(status.st_ctim)};
    const std::int64_t settled_before =
        nanoseconds(now) - std::chrono::nanoseconds(kStampSettling).count();
    // With now at 10 s, a change at 8 s is still refused and one at 7.9 s passes; times ahead of
    // the clock are refused too.
    if (stamp.modified_ns >= settled_before || stamp.changed_ns >= settled_before)
        return std::nullopt;
    return stamp;
}

std::vector<std::uint64_t> ChunkStarts::load(const std::optional<DirectoryStamp>& stamp) const {
    std::lock_guard lock(mutex_);
    if (!stamp || stamp != stamp_)
        return {0};
    return starts_;
}

void ChunkStarts::store(const std::optional<DirectoryStamp>& stamp,
                        const std::vector<std::uint64_t>& starts) {
    if (!stamp)
        return;
    std::lock_guard lock(mutex_);
    // Under one stamp only a longer list replaces the kept one, so a reader that learned less
    // cannot shrink it; a new stamp replaces any list.
    if (stamp == stamp_ && starts.size() <= starts_.size())
        return;
    stamp_ = stamp;
    starts_ = starts;
}

}  // namespace acq
