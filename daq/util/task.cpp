/*
 * Runs a coroutine on its own strand, with one TaskState shared by the running task and its
 * handles. Aborting goes through the strand to the task, and the completion handler `finish`
 * publishes the end in two ways: a flag with a condition variable for threads, and a closed
 * channel for coroutines. An empty handle counts as ended.
 */
#include "daq/util/task.hpp"

#include <boost/system/system_error.hpp>

#include "logging/log.hpp"

namespace daq::util {

namespace {
constexpr std::string_view kTarget = "veskdaq_rs::util::task";

// The error must not be null, as rethrowing a null pointer is undefined; `finish` tests that
// first.
bool is_abort(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}
}  // namespace

void detail::TaskState::finish(std::exception_ptr error) {
    if (error && !is_abort(error))
        VLOG_ERROR(kTarget, "task {} failed: {}", name, describe(error));
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    finished_cv.notify_all();
    // Closes the channel after the flag is set, so a coroutine woken by it already sees
    // is_finished() as true.
    running.reset();
}

void TaskHandle::abort() const {
    if (!state_)
        return;
    // The signal is used on the strand only, so the emit is posted there; the captured state keeps
    // the signal alive until then.
    boost::asio::post(state_->strand, [state = state_] {
        state->signal.emit(boost::asio::cancellation_type::terminal);
    });
}

bool TaskHandle::is_finished() const {
    if (!state_)
        return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

bool TaskHandle::wait_for(std::chrono::steady_clock::duration timeout) const {
    if (!state_)
        return true;
    std::unique_lock lock(state_->mutex);
    return state_->finished_cv.wait_for(lock, timeout, [&] { return state_->finished; });
}

boost::asio::awaitable<bool> TaskHandle::wait_ended(
    std::chrono::steady_clock::duration limit) const {
    if (!state_)
        co_return true;
    auto ended = state_->ended;
    auto waiting = ended.receive_for(limit);
    auto woken = co_await std::move(waiting);
    // No value is ever sent, so Disconnected means the task ended, while running into the limit
    // gives false and leaves the task running.
    co_return !woken && woken.error() == ChannelError::Disconnected;
}

TaskHandle spawn_task(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                      std::string name) {
    auto state =
        std::make_shared<detail::TaskState>(boost::asio::make_strand(executor), std::move(name));
    // The completion handler owns a reference to the state, so the strand and signal outlive any
    // dropped handles.
    boost::asio::co_spawn(
        state->strand, std::move(task),
        boost::asio::bind_cancellation_slot(
            state->signal.slot(), [state](std::exception_ptr error) { state->finish(error); }));
    return TaskHandle(state);
}

}  // namespace daq::util
