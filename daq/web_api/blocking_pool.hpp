// A pool of threads for blocking work of request handlers (file-system work, host figures), so
// the runtime's threads keep serving while a handler waits for the disk.
// Thread-safe: `run_blocking` may be awaited from any task.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace daq::web_api {

// The process-wide pool; its threads live until the process ends.
boost::asio::thread_pool& blocking_pool();

namespace detail {

// `work`'s value (a monostate for void work), empty when it threw.
template <class R>
struct BlockingValueOf {
    using type = std::optional<R>;
};
template <>
struct BlockingValueOf<void> {
    using type = std::optional<std::monostate>;
};
template <class R>
using BlockingValue = typename BlockingValueOf<R>::type;

template <class F>
auto run_caught(F& work, std::exception_ptr& error) {
    using R = std::invoke_result_t<F&>;
    BlockingValue<R> value;
    try {
        if constexpr (std::is_void_v<R>) {
            work();
            value.emplace();
        } else {
            value.emplace(work());
        }
    } catch (...) {
        error = std::current_exception();
    }
    return value;
}

}  // namespace detail

// Runs `work` on a pool thread and resumes the awaiting task on its own executor with the
// result. An exception thrown by `work` is rethrown to the awaiting task. The work, once
// queued, always runs to its end and hands its result back, even when the awaiting task is
// cancelled meanwhile: a pool thread never sees the task's cancellation.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
    using R = std::invoke_result_t<F&>;
    using Value = detail::BlockingValue<R>;
    auto initiate = [&work](auto handler) {
        // The awaiting task's runtime counts the work as outstanding until the result is back,
        // so that it waits for it before it goes away (server/runtime.hpp).
        auto resume = boost::asio::make_work_guard(handler);
        boost::asio::post(blocking_pool(), [work = std::move(work), handler = std::move(handler),
                                            resume = std::move(resume)]() mutable {
            std::exception_ptr error;
            Value value = detail::run_caught(work, error);
            boost::asio::dispatch(resume.get_executor(), [handler = std::move(handler), error,
                                                          value = std::move(value)]() mutable {
                std::move(handler)(error, std::move(value));
            });
            resume.reset();
        });
    };
    // Operations are named before they are awaited: g++ 12 destroys temporaries inside a
    // co_await expression twice.
    auto running = boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                               void(std::exception_ptr, Value)>(
        std::move(initiate), boost::asio::use_awaitable);
    Value value = co_await std::move(running);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*value);
}

}  // namespace daq::web_api
