/*
 * Opens the output directory lazily, renames below it and keeps registered names in step with
 * those renames. Callers register a name with follow, and a later move rewrites it once the rename
 * has succeeded. Registration and moves share one lock, so the list never changes while a move
 * walks it.
 */
#include "acq/storage/acquisition_root.hpp"

#include <algorithm>

namespace acq {

namespace fs = std::filesystem;

namespace {

// `name` with its leading `from` replaced by `to`, when `name` is `from` or lies below it.
std::optional<fs::path> renamed(const fs::path& name, const fs::path& from, const fs::path& to) {
    // Whole components are compared, not characters: moving "day1" to "old" turns "day1/run3" into
    // "old/run3" but leaves "day10/run3" alone.
    auto [from_end, name_it] = std::mismatch(from.begin(), from.end(), name.begin(), name.end());
    if (from_end != from.end())
        return std::nullopt;
    fs::path result = to;
    for (; name_it != name.end(); ++name_it)
        result /= *name_it;
    return result;
}

}  // namespace

std::expected<DirectoryHandle, int> AcquisitionRoot::handle() const {
    std::lock_guard lock(held_mutex_);
    // A failed open leaves held_ empty, so the next call tries again.
    if (!held_) {
        auto opened = DirectoryHandle::open(path_, Resolve::Beneath);
        if (!opened)
            return std::unexpected(opened.error());
        held_ = std::move(*opened);
    }
    return *held_;
}

std::shared_ptr<FollowedName> AcquisitionRoot::follow(fs::path name) const {
    auto followed = std::make_shared<FollowedName>(std::move(name));
    std::lock_guard lock(moves_);
    // Names are held weakly, so entries whose handles are all gone are dropped here to bound the
    // list.
    std::erase_if(followers_, [](const auto& follower) { return follower.expired(); });
    followers_.push_back(followed);
    return followed;
}

std::expected<void, int> AcquisitionRoot::move(const fs::path& from, const fs::path& to) const {
    auto root = handle();
    if (!root)
        return std::unexpected(root.error());
    std::lock_guard lock(moves_);
    auto moved = root->rename(from, to, false);
    if (!moved)
        return moved;
    for (const auto& follower : followers_) {
        auto followed = follower.lock();
        if (!followed)
            continue;
        std::lock_guard name_lock(followed->mutex_);
        if (auto name = renamed(followed->name_, from, to))
            followed->name_ = std::move(*name);
    }
    return {};
}

}  // namespace acq
