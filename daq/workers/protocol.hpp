// Command and response envelopes between HTTP handlers and the commanded workers.
//
// A handler sends a `WorkerCommand` (a process-wide unique id plus the worker's command) on the
// worker's unbounded command channel and waits, for at most the handler's time limit (5 s),
// for the `WorkerResponse` carrying the same id. Waiting is event-driven: each request
// registers a one-shot slot under its id before sending, and the worker's `ResponseSender`
// completes exactly that slot. An answer whose requester has given up finds no slot and is
// dropped, so late answers are never delivered and never pile up.
//
// Receiving side: the command loop of `commanded_worker.hpp`.
// Thread-safe: handler clones and the response sender may be used from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "daq/util/channel.hpp"
#include "daq/workers/log_targets.hpp"
#include "logging/log.hpp"

namespace daq::workers {

using namespace std::chrono_literals;

// The time a requester waits for its answer.
inline constexpr std::chrono::steady_clock::duration kResponseTimeLimit = 5s;

// Command ids: one counter for the whole process, shared by every worker; starts at 0.
inline std::atomic<std::uint64_t> command_id_counter{0};

inline std::uint64_t next_id() {
    return command_id_counter.fetch_add(1, std::memory_order_relaxed);
}

template <class C>
struct WorkerCommand {
    std::uint64_t id;
    C inner;
};

template <class R>
struct WorkerResponse {
    std::uint64_t id;
    R inner;
};

// A worker request that got no answer: an internal invariant is broken. Thrown by the workers'
// own `request`; the HTTP layer abandons the one request being served and keeps running.
class BrokenInvariant : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// Unwraps a response or throws `BrokenInvariant` with `message` (e.g. "package worker request
// failed; the channels were dropped").
template <class R>
R expect_response(std::optional<R> response, std::string_view message) {
    if (!response)
        throw BrokenInvariant(std::string(message));
    return std::move(*response);
}

namespace detail {

// Requests waiting for their answer, by command id.
template <class R>
struct PendingResponses {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, util::Sender<R>> waiting;

    void insert(std::uint64_t id, util::Sender<R> slot) {
        std::lock_guard lock(mutex);
        waiting.insert_or_assign(id, std::move(slot));
    }
    std::optional<util::Sender<R>> take(std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = waiting.find(id);
        if (it == waiting.end())
            return std::nullopt;
        auto slot = std::move(it->second);
        waiting.erase(it);
        return slot;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return waiting.size();
    }
};

}  // namespace detail

// The worker's end of the response path. `send` fails once every requester handle is gone,
// which ends the worker's controller.
template <class R>
class ResponseSender {
  public:
    ResponseSender() = default;
    explicit ResponseSender(std::weak_ptr<detail::PendingResponses<R>> pending)
        : pending_(std::move(pending)) {}

    bool send(WorkerResponse<R> response) const {
        auto pending = pending_.lock();
        if (!pending)
            return false;
        if (auto slot = pending->take(response.id)) {
            slot->send(std::move(response.inner));
        } else {
            VLOG_DEBUG(kProtocolTarget, "dropping response {}: nobody waits for it any more",
                       response.id);
        }
        return true;
    }

    bool is_disconnected() const { return pending_.expired(); }

  private:
    std::weak_ptr<detail::PendingResponses<R>> pending_;
};

// The requester side, held by each worker handle and cloned with it; clones share the
// pending table and the command channel.
template <class C, class R>
class WorkerResponseHandler {
  public:
    WorkerResponseHandler(util::Sender<WorkerCommand<C>> commands,
                          std::shared_ptr<detail::PendingResponses<R>> pending,
                          std::chrono::steady_clock::duration time_limit = kResponseTimeLimit)
        : commands_(std::move(commands)), pending_(std::move(pending)), limit_(time_limit) {}

    // Sends `inner` and waits for its answer; nothing when the command channel is closed or
    // no answer came within the time limit (or the waiting task was aborted).
    boost::asio::awaitable<std::optional<R>> request(C inner) const {
        const std::uint64_t id = next_id();
        auto [slot, answer] = util::make_channel<R>();
        pending_->insert(id, std::move(slot));
        WorkerCommand<C> command{id, std::move(inner)};
        if (!commands_.send(std::move(command))) {
            pending_->take(id);
            co_return std::nullopt;
        }
        auto received = co_await answer.receive_for(limit_);
        pending_->take(id);  // gives up the slot: a later answer is dropped
        if (!received) {
            VLOG_DEBUG(kProtocolTarget, "no response to command {}: {}", id,
                       util::channel_error_name(received.error()));
            co_return std::nullopt;
        }
        co_return std::move(*received);
    }

    std::chrono::steady_clock::duration time_limit() const { return limit_; }
    // Requests currently waiting for an answer.
    std::size_t pending_count() const { return pending_->size(); }

  private:
    util::Sender<WorkerCommand<C>> commands_;
    std::shared_ptr<detail::PendingResponses<R>> pending_;
    std::chrono::steady_clock::duration limit_;
};

// What a worker's task controller holds: its commands in, its answers out.
template <class C, class R>
struct WorkerEndpoint {
    util::Receiver<WorkerCommand<C>> commands;
    ResponseSender<R> responses;
};

template <class C, class R>
struct WorkerChannels {
    WorkerResponseHandler<C, R> handler;
    WorkerEndpoint<C, R> endpoint;
};

// Creates both ends of one worker's command and response path.
template <class C, class R>
WorkerChannels<C, R> make_worker_channels(
    std::chrono::steady_clock::duration time_limit = kResponseTimeLimit) {
    auto [command_tx, command_rx] = util::make_channel<WorkerCommand<C>>();
    auto pending = std::make_shared<detail::PendingResponses<R>>();
    ResponseSender<R> responses(pending);
    return {WorkerResponseHandler<C, R>(std::move(command_tx), std::move(pending), time_limit),
            WorkerEndpoint<C, R>{std::move(command_rx), std::move(responses)}};
}

}  // namespace daq::workers
