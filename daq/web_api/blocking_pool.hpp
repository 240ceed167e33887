// A pool of threads for blocking work of request handlers (file-system work, host figures), so
// the runtime's threads keep serving while a handler waits for the disk.
// Thread-safe: `run_blocking` may be awaited from any task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace daq::web_api {

// The process-wide pool; its threads live until the process ends.
boost::asio::thread_pool& blocking_pool();

// Runs `work` on a pool thread and resumes the awaiting task on its own executor with the
// result. An exception thrown by `work` is rethrown to the awaiting task. Blocking work cannot
// be interrupted, so a cancelled task waits for it to end and then unwinds; the cancellation
// is kept from the pool's coroutine, which would otherwise throw it on the pool thread.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
    using Result = std::invoke_result_t<F&>;
    // Operations are named before they are awaited: g++ 12 destroys temporaries inside a
    // co_await expression twice.
    auto body = [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> {
        co_return work();
    };
    auto spawned =
        boost::asio::co_spawn(blocking_pool().get_executor(), std::move(body),
                              boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                                  boost::asio::use_awaitable));
    if constexpr (std::is_void_v<Result>) {
        co_await std::move(spawned);
    } else {
        auto result = co_await std::move(spawned);
        co_return result;
    }
}

}  // namespace daq::web_api
