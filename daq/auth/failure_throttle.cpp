/*
 * Keeps, for each address, a count of recent failures and the time up to which its checks are
 * booked, under one mutex. admit turns the count into a wait and books a slot; failed raises the
 * count and adds the entries admit looks up.
 */
#include "daq/auth/failure_throttle.hpp"

#include <algorithm>

namespace daq::auth {

std::optional<FailureThrottle::Clock::duration> FailureThrottle::admit(std::string_view address,
                                                                       Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(std::string(address));
    if (it == by_address_.end() || now - it->second.last >= kForgetAfter ||
        it->second.count < kFreeFailures)
        return Clock::duration::zero();
    Failures& failures = it->second;
    // kFreeFailures failures: kFirstDelay; each further one doubles it, up to kMaxDelay.
    const auto doublings = std::min<std::uint32_t>(failures.count - kFreeFailures, 16);
    // With 5 failures the delay is 250 ms, with 6 it is 500 ms, and from 10 on the cap, 250 * 32 =
    // 8000 ms.
    const auto delay = std::min<Clock::duration>(kFirstDelay * (1LL << doublings), kMaxDelay);
    const auto check_at = std::max(now, failures.next_check) + delay;
    if (check_at - now > kMaxQueue)
        return std::nullopt;
    // A refused secret never gets here, so it does not lengthen the queue. At 8 s apart, seven fit
    // within 60 s; an eighth would wait 64 s.
    failures.next_check = check_at;
    return check_at - now;
}

void FailureThrottle::failed(std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(std::string(address));
    if (it == by_address_.end()) {
        make_room(now);
        it = by_address_.emplace(std::string(address), Failures{}).first;
    }
    Failures& failures = it->second;
    if (now - failures.last >= kForgetAfter)
        failures.count = 0;
    // Saturates, so the count cannot wrap to zero and bring back the free failures.
    failures.count = std::min<std::uint32_t>(failures.count + 1, 1'000'000);
    failures.last = now;
}

std::size_t FailureThrottle::size() const {
    std::lock_guard lock(mutex_);
    return by_address_.size();
}

// The caller already holds mutex_, which is not recursive, so this must not lock it.
void FailureThrottle::make_room(Clock::time_point now) {
    if (by_address_.size() < kMaxAddresses)
        return;
    std::erase_if(by_address_,
                  [now](const auto& entry) { return now - entry.second.last >= kForgetAfter; });
    if (by_address_.size() < kMaxAddresses)
        return;
    auto oldest = std::min_element(by_address_.begin(), by_address_.end(),
                                   [](auto& a, auto& b) { return a.second.last < b.second.last; });
    by_address_.erase(oldest);
}

// The result is a view into `peer` and lives no longer than that text.
std::string_view host_of(std::string_view peer) {
    if (peer.starts_with('[')) {
        auto close = peer.find(']');
        return close == std::string_view::npos ? peer : peer.substr(1, close - 1);
    }
    auto colon = peer.rfind(':');
    return colon == std::string_view::npos ? peer : peer.substr(0, colon);
}

}  // namespace daq::auth
