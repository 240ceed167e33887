/*
 * Grants a lock at once when it is free, or through a queue of callbacks that each wake one
 * waiter. Coroutines and blocking threads share that queue, so one arrival order covers both. The
 * inner mutex guards just the flag and the queue, never the wait itself. The flag stays set
 * through a hand-over, so a newcomer cannot slip in ahead of the waiter being woken.
 */
#include "daq/connection/async_mutex.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <semaphore>

namespace daq {

namespace asio = boost::asio;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto initiate = [this](auto handler) {
        std::unique_lock lock(state_);
        if (!locked_) {
            locked_ = true;
            lock.unlock();
            auto executor = asio::get_associated_executor(handler);
            // Posted, not called, so the coroutine never resumes inside its own initiation.
            asio::post(executor, std::move(handler));
            return;
        }
        // Keep the executor's work count up while we wait, so its run() does not return.
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        waiters_.push_back([handler = std::move(handler), executor]() mutable {
            asio::post(executor, std::move(handler));
        });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiate,
                                                                         asio::use_awaitable);
    co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
    auto granted = std::make_shared<std::binary_semaphore>(0);
    {
        std::lock_guard lock(state_);
        if (!locked_) {
            locked_ = true;
            return Guard(this);
        }
        // Shared ownership keeps the semaphore alive until release() returns, even if the woken
        // thread has already left this function.
        waiters_.push_back([granted] { granted->release(); });
    }
    granted->acquire();
    return Guard(this);
}

void AsyncMutex::unlock() {
    // Lives outside the block so that it runs after state_ is released.
    std::move_only_function<void()> next;
    {
        std::lock_guard lock(state_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next();  // the lock passes to that waiter; it stays locked
}

}  // namespace daq
