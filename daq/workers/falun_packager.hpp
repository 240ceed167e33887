// The falun loop: the board sends each event as several packages, each ending with the event
// stop word and carrying a 16-bit package counter. Consecutive packages whose counters lie
// within 1500 of the event's first package form one event; a counter jump or a pause of more
// than 50 ms in the data ends it. Answers are cut and sent as by the default loop, unlogged.
// Where board data was lost, the event being assembled is discarded, and so are the following
// packages of the same event; when the connection ends, the event assembled so far is sent. An
// event that grows past the largest event size is the board's garbage: it is discarded with
// the following packages of the same event, and logged once with its size when it has ended.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "daq/workers/packager_loop.hpp"

namespace daq::workers::packager {

inline constexpr std::uint16_t kFalunCounterTolerance = 1500;
inline constexpr std::chrono::milliseconds kFalunPause{50};
inline constexpr std::size_t kFalunMinPackageLength = 6;

// The counter of an event package of at least 6 bytes: the low four bits of bytes 3 and 4 and
// all of byte 5, most significant first.
std::uint16_t falun_package_counter(std::span<const std::uint8_t> package);

// Glues event packages into events; owns the event being assembled.
class FalunAssembler {
  public:
    using Clock = std::chrono::steady_clock;

    explicit FalunAssembler(Clock::time_point start,
                            std::size_t max_event_size = kDefaultMaxEventSize)
        : arrival_(start), max_event_size_(max_event_size) {}

    // Called when a pass has data, before its packages: after a pause of more than 50 ms the
    // event being assembled is complete. Gives it, if any.
    std::optional<Bytes> arrival(Clock::time_point now);

    // Adds one event package; gives the previous event when this package starts a new one.
    // Packages shorter than 6 bytes are dropped.
    std::optional<Bytes> add(const Bytes& package);

    // Board data was lost: discards the event being assembled and gives its size; the packages
    // of the same event that follow are discarded too (see `take_lost`).
    std::size_t lose();
    // The stream ended: gives the event assembled so far, if any.
    std::optional<Bytes> finish();
    // Bytes of packages dropped since the last call: too short, or belonging to a lost event.
    std::size_t take_short() { return std::exchange(short_, 0); }
    std::size_t take_lost() { return std::exchange(lost_, 0); }
    // Bytes of an event grown past the largest size dropped since the last call; and, once
    // that event has ended (a new event, a pause, a loss or the end), its whole size.
    std::size_t take_oversized() { return std::exchange(oversized_, 0); }
    std::optional<std::size_t> take_oversized_event() {
        return std::exchange(oversized_event_, std::nullopt);
    }

  private:
    // The event of `reference_` was dropped as garbage, and ends here.
    void end_garbage();

    Bytes event_;
    std::optional<std::uint16_t> reference_;  // counter of the event's first package
    bool losing_ = false;                     // the event of `reference_` was lost
    Clock::time_point arrival_;
    const std::size_t max_event_size_;
    std::size_t short_ = 0;
    std::size_t lost_ = 0;
    std::optional<std::size_t> garbage_;  // the size so far of the event dropped as garbage
    std::size_t oversized_ = 0;
    std::optional<std::size_t> oversized_event_;
};

boost::asio::awaitable<void> run_falun_loop(const PackagerConfig& config,
                                            const PackagerChannels& channels,
                                            const logging::Span& span);

}  // namespace daq::workers::packager
