/*
 * Keeps one timer going per connection: each wake-up checks the armed deadline, cancels the
 * socket's operation if it has passed, and schedules the next wake-up.
 */
#include "daq/web_api/watchdog.hpp"

#include <algorithm>

namespace daq::web_api {

void Watchdog::schedule(const std::shared_ptr<State>& state, Clock::time_point wake) {
    state->wake = wake;
    state->timer.expires_at(wake);
    state->timer.async_wait([state](boost::system::error_code ec) {
        // Moving the expiry cancels the earlier wait, which ends here with an error, so one chain
        // of wake-ups remains. `closed` stops a handler that was already queued when the watchdog
        // was destroyed, before it touches the socket.
        if (ec || state->closed)
            return;
        const auto now = Clock::now();
        auto next = now + state->longest_sleep;
        if (state->armed && now >= state->deadline) {
            state->fired = true;
            boost::system::error_code ignored;
            state->socket.cancel(ignored);
            next = now + std::chrono::milliseconds(100);
        } else if (state->armed) {
            next = std::min(next, state->deadline);
        }
        schedule(state, next);
    });
}

}  // namespace daq::web_api
