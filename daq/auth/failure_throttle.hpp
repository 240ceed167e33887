// Slows down guessing: an address that keeps sending unknown secrets has each further secret of
// its checked only after a delay. The first kFreeFailures cost nothing; each one after them
// doubles the delay, from kFirstDelay up to kMaxDelay. Secrets sent at once queue behind each
// other, one delay apart, so that sending many in parallel gains nothing; one that would wait
// beyond kMaxQueue is refused unchecked. An address without a failure for kForgetAfter starts
// afresh. The table holds at most kMaxAddresses; when full, the address whose last failure is
// oldest makes room.
// Thread-safe: one mutex, held for a look-up or an update.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace daq::auth {

class FailureThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::uint32_t kFreeFailures = 5;
    static constexpr std::chrono::milliseconds kFirstDelay{250};
    static constexpr std::chrono::milliseconds kMaxDelay{8000};
    static constexpr std::chrono::seconds kMaxQueue{60};
    static constexpr std::chrono::minutes kForgetAfter{10};
    static constexpr std::size_t kMaxAddresses = 4096;

    // How long a secret from `address` arriving `now` waits before it is checked (and takes its
    // place in the queue); nothing when it is to be refused unchecked.
    std::optional<Clock::duration> admit(std::string_view address, Clock::time_point now);
    // Notes an unknown secret from `address`.
    void failed(std::string_view address, Clock::time_point now);

    std::size_t size() const;

  private:
    struct Failures {
        std::uint32_t count = 0;
        Clock::time_point last;        // of the last failure
        Clock::time_point next_check;  // when the next queued secret may be checked
    };
    void make_room(Clock::time_point now);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Failures> by_address_;
};

// The host part of a peer's "ip:port" ("[::1]:50312" gives "::1"): failures are counted per
// host, whatever port each connection comes from.
std::string_view host_of(std::string_view peer);

}  // namespace daq::auth
