// The server's output directory: opened once and held, so every acquisition below it is reached
// from that handle (directory_handle.hpp) and a directory swapped in at its path later,
// symbolic link or not, redirects nothing. A root that does not exist yet is opened the first
// time it is used after it appears.
// Moves below the root made through it are serialised with the checks of where an acquisition
// lies, and the names of acquisition handles (shared by their copies) follow them, so a handle
// keeps naming its directory after the server itself moved it.
// Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "acq/storage/directory_handle.hpp"

namespace acq {

// A name below the root, shared by the copies of an acquisition handle; moves made through
// `AcquisitionRoot::move` rewrite it.
class FollowedName {
  public:
    explicit FollowedName(std::filesystem::path name) : name_(std::move(name)) {}
    std::filesystem::path get() const {
        std::lock_guard lock(mutex_);
        return name_;
    }

  private:
    friend class AcquisitionRoot;
    mutable std::mutex mutex_;
    std::filesystem::path name_;
};

class AcquisitionRoot {
  public:
    explicit AcquisitionRoot(std::filesystem::path path) : path_(std::move(path)) {}

    // The path the root was given by: for messages and answers only.
    const std::filesystem::path& path() const { return path_; }

    // The held directory (confined); opened on first use. The errno of opening it while it
    // does not exist yet.
    std::expected<DirectoryHandle, int> handle() const;

    // A name that follows the moves made through `move` from now on.
    std::shared_ptr<FollowedName> follow(std::filesystem::path name) const;

    // Renames `from` to `to` below the root without replacing anything, and rewrites every
    // followed name that is `from` or lies below it.
    std::expected<void, int> move(const std::filesystem::path& from,
                                  const std::filesystem::path& to) const;

    // Runs `check` while no move goes on, so what it sees of the tree and of the followed names
    // agrees.
    template <typename Check>
    auto while_unmoved(Check check) const {
        std::lock_guard lock(moves_);
        return check();
    }

  private:
    std::filesystem::path path_;
    mutable std::mutex held_mutex_;
    mutable std::optional<DirectoryHandle> held_;
    mutable std::mutex moves_;  // taken before a FollowedName's own mutex
    mutable std::vector<std::weak_ptr<FollowedName>> followers_;
};

}  // namespace acq
