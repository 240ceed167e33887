// FTDI SuperSpeed devices through the D3XX library: the D3xx kind of Connection. The library is
// never loaded on this platform, so opening always fails; the device operations exist so the
// connection kinds are complete and report failure without calling anything.
#pragma once

#include "daq/connection/async_mutex.hpp"
#include "daq/connection/connection_error.hpp"
#include "daq/connection/connection_info.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace logging {
class Span;
}

namespace daq {

class D3xxConnection {
  public:
    template <typename T>
    using Result = std::expected<T, ConnectionError>;

    // Pipes carrying commands to the board and data from it.
    static constexpr std::uint8_t kOutPipe = 0x02;
    static constexpr std::uint8_t kInPipe = 0x82;

    struct Inner {
        AsyncMutex mutex;
        void* handle = nullptr;  // the library's device handle
    };

    static boost::asio::awaitable<Result<D3xxConnection>> open(
        std::string serial_number, const logging::Span* parent = nullptr);
    // Retries `open` after 30 ms, 60 ms, 90 ms ... until `limit` (counted after the first
    // attempt) runs out; then fails with the first attempt's error.
    static boost::asio::awaitable<Result<D3xxConnection>> open_with_timeout(
        std::string serial_number, std::chrono::nanoseconds limit);

    boost::asio::awaitable<Result<D3xxConnectionInfo>> info() const;
    boost::asio::awaitable<Result<void>> set_timeouts(std::chrono::nanoseconds read,
                                                      std::chrono::nanoseconds write) const;
    boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> bytes) const;
    Result<std::size_t> read_blocking(std::span<std::uint8_t> buffer) const;

    std::string debug() const;
    const std::string& serial_number() const { return serial_number_; }

  private:
    D3xxConnection(std::shared_ptr<Inner> inner, std::string serial_number)
        : inner_(std::move(inner)), serial_number_(std::move(serial_number)) {}

    std::shared_ptr<Inner> inner_;
    std::string serial_number_;
};

}  // namespace daq
