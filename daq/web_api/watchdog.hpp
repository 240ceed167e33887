// The time limits of one HTTP connection (HTTP/1.1 or HTTP/2): a watchdog that cancels the
// socket's pending operation once the limit armed for it has passed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <tuple>

namespace daq::web_api {

using Duration = std::chrono::steady_clock::duration;

// The time limits of one connection. Each read or write is armed with a limit; once it has
// passed, the socket's pending operation is cancelled, and again every 100 ms while it lasts (a
// composed read caught between two of its steps starts another read after a cancel). The
// socket stays open, so a late request can still be answered. Arming costs no timer operation:
// one timer per connection wakes at the armed deadline or after the shortest limit, whichever
// comes first, and no limit armed later can end before that wake-up. The timer runs on the
// session's strand. The library's per-operation deadline (beast::tcp_stream::expires_after)
// sets and cancels a timer for every read and write instead; bench/deadline_bench.cpp measures
// the two against connections without a deadline.
class Watchdog {
  public:
    Watchdog(const boost::asio::any_io_executor& strand, boost::asio::ip::tcp::socket& socket,
             Duration longest_sleep)
        : state_(std::make_shared<State>(strand, socket, longest_sleep)) {
        schedule(state_, Clock::now() + longest_sleep);
    }
    ~Watchdog() {
        state_->closed = true;
        state_->timer.cancel();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void arm(Duration limit) {
        state_->deadline = Clock::now() + limit;
        state_->armed = true;
        state_->fired = false;
        if (state_->deadline < state_->wake)  // only a limit shorter than all the others
            schedule(state_, state_->deadline);
    }
    // Ends the armed limit; whether it had passed.
    bool disarm() {
        state_->armed = false;
        return state_->fired;
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct State {
        State(const boost::asio::any_io_executor& strand, boost::asio::ip::tcp::socket& s,
              Duration sleep)
            : timer(strand), socket(s), longest_sleep(sleep) {}
        boost::asio::steady_timer timer;
        boost::asio::ip::tcp::socket& socket;  // used only until `closed`
        Duration longest_sleep;
        Clock::time_point wake;
        Clock::time_point deadline;
        bool armed = false;
        bool fired = false;
        bool closed = false;
    };

    static void schedule(const std::shared_ptr<State>& state, Clock::time_point wake);

    std::shared_ptr<State> state_;
};

// Awaits `operation` (an as_tuple form whose first element is the error), cancelling it when
// `limit` passes first; its error is then boost::beast::error::timeout.
template <typename... Results>
boost::asio::awaitable<std::tuple<boost::system::error_code, Results...>> within(
    Watchdog& watchdog, Duration limit,
    boost::asio::awaitable<std::tuple<boost::system::error_code, Results...>> operation) {
    watchdog.arm(limit);
    auto result = co_await std::move(operation);
    if (watchdog.disarm())
        std::get<0>(result) = boost::beast::error::timeout;
    co_return result;
}

}  // namespace daq::web_api
