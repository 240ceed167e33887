/*
 * Tracks each open connection from `reserve` until `remove`, with one mutex guarding the map, the
 * busy count and the draining flag. A session reports its state through `set_busy`, whose result
 * tells it whether to go on. Draining aborts idle sessions and lets busy ones finish, and the
 * removal of the last one completes `all_closed`.
 */
#include "daq/web_api/session_registry.hpp"

#include <algorithm>
#include <vector>

namespace daq::web_api {

SessionRegistry::SessionRegistry(std::function<void()> on_quiet) : on_quiet_(std::move(on_quiet)) {
    auto [tx, rx] = util::make_channel<int>();
    closed_tx_ = std::move(tx);
    closed_rx_ = std::move(rx);
}

std::uint64_t SessionRegistry::reserve() {
    std::lock_guard lock(mutex_);
    auto id = next_id_++;
    sessions_.emplace(id, Entry{});
    return id;
}

void SessionRegistry::attach(std::uint64_t id, util::TaskHandle task) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    // A session can end and call `remove` before its task is attached; the handle is then simply
    // dropped.
    if (it == sessions_.end())
        return;  // already over
    it->second.task = std::move(task);
    // A drain that ran between `reserve` and `attach` had no task to abort yet, so it is caught up
    // with here.
    if (draining_)
        it->second.task.abort();
}

void SessionRegistry::remove(std::uint64_t id) {
    bool quiet = false;
    {
        std::lock_guard lock(mutex_);
        if (auto it = sessions_.find(id); it != sessions_.end()) {
            // A session may end in the middle of a request, so it is first counted as idle;
            // otherwise the busy count would stay too high.
            quiet = mark_busy(it->second, false);
            sessions_.erase(it);
        }
        notify_if_empty();
    }
    // Called after the lock is released, because the callback may use the registry and the mutex
    // is not recursive.
    if (quiet && on_quiet_)
        on_quiet_();
}

bool SessionRegistry::set_busy(std::uint64_t id, bool busy) {
    bool quiet = false;
    bool serving = false;
    {
        std::lock_guard lock(mutex_);
        if (auto it = sessions_.find(id); it != sessions_.end()) {
            quiet = mark_busy(it->second, busy);
            if (!busy)
                it->second.idle_since = std::chrono::steady_clock::now();
        }
        serving = !draining_;
    }
    if (quiet && on_quiet_)
        on_quiet_();
    return serving;
}

bool SessionRegistry::mark_busy(Entry& entry, bool busy) {
    // Counts only real changes: marking an idle entry idle again must not decrement, or the
    // unsigned count could wrap below zero.
    if (entry.busy != busy)
        busy ? ++busy_count_ : --busy_count_;
    entry.busy = busy;
    return !busy && busy_count_ == 0;
}

std::size_t SessionRegistry::close_oldest_idle(std::size_t count) {
    std::lock_guard lock(mutex_);
    std::vector<Entry*> idle;
    for (auto& [id, entry] : sessions_)
        if (!entry.busy && !entry.closing && entry.task)
            idle.push_back(&entry);
    count = std::min(count, idle.size());
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                      [](const Entry* a, const Entry* b) { return a->idle_since < b->idle_since; });
    for (std::size_t i = 0; i < count; ++i) {
        // An aborted entry stays in the map until its session calls `remove`; the flag keeps a
        // later call from choosing and counting it again.
        idle[i]->closing = true;
        idle[i]->task.abort();
    }
    return count;
}

void SessionRegistry::drain() {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (auto& [id, entry] : sessions_)
        if (!entry.busy)
            entry.task.abort();
    notify_if_empty();
}

void SessionRegistry::abort_all() {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (auto& [id, entry] : sessions_)
        entry.task.abort();
    notify_if_empty();
}

void SessionRegistry::notify_if_empty() {
    // An empty registry means nothing in normal service, so completion is signalled only while
    // draining. Callers hold the lock.
    if (draining_ && sessions_.empty())
        closed_tx_.send(0);
}

}  // namespace daq::web_api
