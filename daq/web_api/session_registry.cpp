#include "daq/web_api/session_registry.hpp"

namespace daq::web_api {

SessionRegistry::SessionRegistry() {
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
    if (it == sessions_.end())
        return;  // already over
    it->second.task = std::move(task);
    if (draining_)
        it->second.task.abort();
}

void SessionRegistry::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    sessions_.erase(id);
    notify_if_empty();
}

bool SessionRegistry::set_busy(std::uint64_t id, bool busy) {
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(id); it != sessions_.end())
        it->second.busy = busy;
    return !draining_;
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
    if (draining_ && sessions_.empty())
        closed_tx_.send(0);
}

}  // namespace daq::web_api
