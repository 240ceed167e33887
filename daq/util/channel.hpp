// Unbounded multi-producer multi-consumer channel.
//
// `make_channel<T>()` gives a `Sender<T>` and a `Receiver<T>`; both are cheap copyable handles
// to one shared queue. Sending never waits.
// Receiving comes in four forms:
//   - `receive()` / `receive_for(d)`: awaitable on any Asio executor, with per-operation
//     cancellation (aborting the waiting task completes the receive with `Cancelled`);
//   - `try_receive()`: non-blocking;
//   - `drain()`: takes everything queued at once;
//   - `receive_blocking(d)`: for plain threads, with an optional timeout; `wait_blocking(d)`
//     waits the same way and leaves the value queued.
// The channel counts its senders and receivers: when the last sender is gone receivers see
// `Disconnected` once the queue is empty; when the last receiver is gone `send` fails.
// Values are delivered in FIFO order; waiting receivers are served in the order they started.
// Thread-safe: every handle may be used from any thread.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error_table.hpp"

namespace daq::util {

enum class [[nodiscard]] ChannelError{
    Empty,         // try_receive: nothing queued right now
    Disconnected,  // every sender is gone and the queue is empty (or, for send, every receiver)
    TimedOut,      // receive_for / receive_blocking: the time limit passed first
    Cancelled,     // the waiting task was aborted
};

struct ChannelErrorRow {
    ChannelError kind;
    std::string_view name;
};

inline constexpr auto kChannelErrorRows =
    common::error_table<ChannelError::Cancelled, ChannelErrorRow>({
        {ChannelError::Empty, "Empty"},
        {ChannelError::Disconnected, "Disconnected"},
        {ChannelError::TimedOut, "TimedOut"},
        {ChannelError::Cancelled, "Cancelled"},
    });

constexpr std::string_view channel_error_name(ChannelError error) {
    return common::row_of(kChannelErrorRows, error).name;
}

template <class T>
using ReceiveResult = std::expected<T, ChannelError>;

namespace detail {

template <class T>
class ChannelCore : public std::enable_shared_from_this<ChannelCore<T>> {
  public:
    using Clock = std::chrono::steady_clock;
    using Handler = boost::asio::any_completion_handler<void(ReceiveResult<T>)>;

    bool send(T value) {
        std::unique_lock lock(mutex_);
        if (receivers_ == 0)
            return false;
        if (!waiters_.empty()) {
            Waiter waiter = std::move(waiters_.front());
            waiters_.pop_front();
            lock.unlock();
            complete(std::move(waiter), std::move(value));
            return true;
        }
        queue_.push_back(std::move(value));
        lock.unlock();
        ready_.notify_one();
        return true;
    }

    ReceiveResult<T> try_receive() {
        std::lock_guard lock(mutex_);
        return pop_locked(ChannelError::Empty);
    }

    std::vector<T> drain() {
        std::lock_guard lock(mutex_);
        std::vector<T> all(std::make_move_iterator(queue_.begin()),
                           std::make_move_iterator(queue_.end()));
        queue_.clear();
        return all;
    }

    bool wait_blocking(Clock::duration timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || senders_ == 0; });
        return !queue_.empty();
    }

    ReceiveResult<T> receive_blocking(std::optional<Clock::duration> timeout) {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return !queue_.empty() || senders_ == 0; };
        if (timeout)
            ready_.wait_for(lock, *timeout, ready);
        else
            ready_.wait(lock, ready);
        return pop_locked(ChannelError::TimedOut);
    }

    // Starts an asynchronous receive; `executor` hosts the optional timer and the completion
    // when the handler has no executor of its own.
    template <class H>
    void start_receive(H&& handler, boost::asio::any_io_executor executor,
                       std::optional<Clock::duration> timeout) {
        auto handler_executor = boost::asio::get_associated_executor(handler, executor);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(mutex_);
        if (!queue_.empty() || senders_ == 0) {
            auto result = pop_locked(ChannelError::Disconnected);
            lock.unlock();
            post_result(handler_executor, Handler(std::forward<H>(handler)), std::move(result));
            return;
        }
        // Everything that may complete the waiter is set up before it becomes visible.
        Waiter waiter{
            next_waiter_++, Handler(std::forward<H>(handler)),
            boost::asio::prefer(handler_executor, boost::asio::execution::outstanding_work.tracked),
            nullptr};
        std::weak_ptr<ChannelCore> weak = this->shared_from_this();
        if (timeout) {
            waiter.timer = std::make_unique<boost::asio::steady_timer>(executor, *timeout);
            auto abandon = std::make_shared<AbandonOnDrop>(weak, waiter.id);
            waiter.timer->async_wait([weak, id = waiter.id, abandon](boost::system::error_code ec) {
                if (ec)
                    return;  // cancelled because the waiter completed otherwise
                if (auto core = weak.lock())
                    core->expire(id, ChannelError::TimedOut);
            });
        }
        if (slot.is_connected())
            slot.assign([weak, id = waiter.id](boost::asio::cancellation_type) {
                if (auto core = weak.lock())
                    core->expire(id, ChannelError::Cancelled);
            });
        waiters_.push_back(std::move(waiter));
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void add_receiver() {
        std::lock_guard lock(mutex_);
        ++receivers_;
    }

    void remove_sender() {
        std::unique_lock lock(mutex_);
        if (--senders_ > 0)
            return;
        // Last sender gone: nothing will ever arrive for the waiting receivers.
        std::list<Waiter> waiting = std::move(waiters_);
        waiters_.clear();
        lock.unlock();
        ready_.notify_all();
        for (auto& waiter : waiting)
            complete(std::move(waiter), std::unexpected(ChannelError::Disconnected));
    }

    void remove_receiver() {
        std::lock_guard lock(mutex_);
        --receivers_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }
    std::size_t sender_count() const {
        std::lock_guard lock(mutex_);
        return senders_;
    }
    std::size_t receiver_count() const {
        std::lock_guard lock(mutex_);
        return receivers_;
    }

  private:
    struct Waiter {
        std::uint64_t id;
        Handler handler;
        boost::asio::any_io_executor work;  // keeps the handler's executor from running dry
        std::unique_ptr<boost::asio::steady_timer> timer;
    };

    // Held by the timer's wait handler. A waiter's handler is typically the waiting coroutine,
    // which holds this channel's handles: the core and the coroutine keep each other alive.
    // When the execution context is destroyed with the wait still pending, the timer's handler
    // is destroyed without running, and this takes the waiter out and destroys it, which ends
    // that cycle. Otherwise the waiter has left the list by then and nothing happens.
    struct AbandonOnDrop {
        std::weak_ptr<ChannelCore> core;
        std::uint64_t id;
        AbandonOnDrop(std::weak_ptr<ChannelCore> c, std::uint64_t i) : core(std::move(c)), id(i) {}
        AbandonOnDrop(const AbandonOnDrop&) = delete;
        AbandonOnDrop& operator=(const AbandonOnDrop&) = delete;
        ~AbandonOnDrop() {
            if (auto alive = core.lock())
                alive->abandon(id);
        }
    };

    // Removes a waiter without completing it; it is destroyed outside the lock, since its
    // handler may own handles of this channel.
    void abandon(std::uint64_t id) { (void)take_waiter(id); }

    // Takes the waiter `id` out of the list, if it is still there.
    std::optional<Waiter> take_waiter(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->id != id)
                continue;
            Waiter waiter = std::move(*it);
            waiters_.erase(it);
            return waiter;
        }
        return std::nullopt;
    }

    ReceiveResult<T> pop_locked(ChannelError when_empty) {
        if (!queue_.empty()) {
            T value = std::move(queue_.front());
            queue_.pop_front();
            return value;
        }
        if (senders_ == 0)
            return std::unexpected(ChannelError::Disconnected);
        return std::unexpected(when_empty);
    }

    void expire(std::uint64_t id, ChannelError reason) {
        if (auto waiter = take_waiter(id))
            complete(std::move(*waiter), std::unexpected(reason));
    }

    static void complete(Waiter waiter, ReceiveResult<T> result) {
        // Destroying the timer cancels its wait; its handler then finds no waiter.
        waiter.timer.reset();
        post_result(waiter.work, std::move(waiter.handler), std::move(result));
    }

    template <class Executor>
    static void post_result(const Executor& executor, Handler handler, ReceiveResult<T> result) {
        // Always posted: a sender never runs a receiver's continuation on its own stack.
        boost::asio::post(executor,
                          [handler = std::move(handler), result = std::move(result)]() mutable {
                              std::move(handler)(std::move(result));
                          });
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    std::list<Waiter> waiters_;
    std::uint64_t next_waiter_ = 0;
    std::size_t senders_ = 0;
    std::size_t receivers_ = 0;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : core_(other.core_) {
        if (core_)
            core_->add_sender();
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues `value`, or hands it straight to a waiting receiver; false when every receiver is
    // gone (the value is dropped).
    bool send(T value) const { return core_ && core_->send(std::move(value)); }

    // Drops this handle now (the channel disconnects when it was the last sender).
    void reset() {
        if (core_)
            core_->remove_sender();
        core_.reset();
    }

    bool is_disconnected() const { return !core_ || core_->receiver_count() == 0; }
    std::size_t size() const { return core_ ? core_->size() : 0; }
    explicit operator bool() const { return core_ != nullptr; }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
        core_->add_sender();
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
  public:
    using Clock = std::chrono::steady_clock;

    Receiver() = default;
    Receiver(const Receiver& other) : core_(other.core_) {
        if (core_)
            core_->add_receiver();
    }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Receiver() { reset(); }

    // Waits for the next value; `Disconnected` once every sender is gone and nothing is queued,
    // `Cancelled` when the waiting task is aborted.
    boost::asio::awaitable<ReceiveResult<T>> receive() const { return receive_impl({}); }

    // As `receive`, but gives `TimedOut` when nothing arrives within `timeout`.
    boost::asio::awaitable<ReceiveResult<T>> receive_for(Clock::duration timeout) const {
        return receive_impl(timeout);
    }

    ReceiveResult<T> try_receive() const {
        if (!core_)
            return std::unexpected(ChannelError::Disconnected);
        return core_->try_receive();
    }
    std::vector<T> drain() const { return core_ ? core_->drain() : std::vector<T>{}; }

    // For threads outside the runtime: blocks until a value arrives, the channel disconnects
    // or `timeout` (when given) passes.
    ReceiveResult<T> receive_blocking(std::optional<Clock::duration> timeout = {}) const {
        if (!core_)
            return std::unexpected(ChannelError::Disconnected);
        return core_->receive_blocking(timeout);
    }

    // For threads outside the runtime: waits until a value is queued, the channel disconnects
    // or `timeout` passes, and takes nothing; true when a value is queued.
    bool wait_blocking(Clock::duration timeout) const {
        return core_ && core_->wait_blocking(timeout);
    }

    void reset() {
        if (core_)
            core_->remove_receiver();
        core_.reset();
    }

    // True when every sender is gone (values may still be queued).
    bool is_disconnected() const { return !core_ || core_->sender_count() == 0; }
    std::size_t size() const { return core_ ? core_->size() : 0; }
    explicit operator bool() const { return core_ != nullptr; }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
        core_->add_receiver();
    }

    boost::asio::awaitable<ReceiveResult<T>> receive_impl(
        std::optional<Clock::duration> timeout) const {
        if (!core_)
            co_return std::unexpected(ChannelError::Disconnected);
        auto executor = co_await boost::asio::this_coro::executor;
        // Named before it is awaited (README, "Coroutine house rules").
        auto initiation = [core = core_, executor, timeout](auto handler) {
            core->start_receive(std::move(handler), executor, timeout);
        };
        auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                           void(ReceiveResult<T>)>(
            std::move(initiation), boost::asio::use_awaitable);
        co_return result;
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace daq::util
