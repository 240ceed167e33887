// A board behind an FTDI USB interface, driven through the D2XX calls: the D2xx kind of
// Connection. Copies share the device handle, its mutex and the last applied settings; the
// device closes with the last copy.
// Thread-safe: every device call takes the device mutex; the settings are atomics.
#pragma once

#include "daq/connection/async_mutex.hpp"
#include "daq/connection/connection_error.hpp"
#include "daq/connection/connection_info.hpp"
#include "daq/ftdi/d2xx.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace logging {
class Span;
}

namespace daq {

class D2xxConnection {
  public:
    template <typename T>
    using Result = std::expected<T, ConnectionError>;

    // Read and write timeouts applied when opening.
    static constexpr std::chrono::milliseconds kDefaultTimeout{5};

    // The open handle and the mutex that serialises calls on it; closes the device when dropped.
    struct Inner {
        explicit Inner(ftdi::FtHandle h) : handle(h) {}
        Inner(const Inner&) = delete;
        Inner& operator=(const Inner&) = delete;
        ~Inner() { ftdi::FT_Close(handle); }
        AsyncMutex mutex;
        ftdi::FtHandle handle;
    };

    // Opens the device with this serial number: 8N1, `baud_rate`, 5 ms timeouts, no flow control.
    static boost::asio::awaitable<Result<D2xxConnection>> open(std::string serial_number,
                                                               std::uint32_t baud_rate);

    boost::asio::awaitable<Result<void>> set_baud_rate(std::uint32_t baud_rate,
                                                       const logging::Span* parent = nullptr) const;
    // Whole milliseconds, the fraction dropped; more than 2^32-1 ms is refused.
    boost::asio::awaitable<Result<void>> set_timeouts(std::chrono::nanoseconds read,
                                                      std::chrono::nanoseconds write,
                                                      const logging::Span* parent = nullptr) const;
    boost::asio::awaitable<Result<void>> set_flow_control_rts_cts(
        bool enabled, const logging::Span* parent = nullptr) const;
    boost::asio::awaitable<Result<void>> clear_input_buffer() const;
    boost::asio::awaitable<Result<void>> clear_output_buffer() const;
    boost::asio::awaitable<Result<void>> clear_buffers() const;
    // The device's own description text.
    boost::asio::awaitable<Result<std::string>> description() const;

    // Writes all bytes within the write timeout; any failure is TimedOut.
    boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> bytes) const;
    // Reads what arrives within the read timeout. Blocks the thread: reader threads only.
    Result<std::size_t> read_blocking(std::span<std::uint8_t> buffer) const;

    D2xxConnectionInfo info() const;
    std::string debug() const;

    const std::string& serial_number() const { return serial_number_; }

  private:
    D2xxConnection(std::shared_ptr<Inner> inner, std::string serial_number,
                   std::uint32_t baud_rate);

    boost::asio::awaitable<Result<void>> purge(std::uint32_t mask, const char* span_name) const;

    std::shared_ptr<Inner> inner_;
    std::string serial_number_;
    std::shared_ptr<std::atomic<std::uint32_t>> baud_rate_;
    std::shared_ptr<std::atomic<bool>> rts_cts_enabled_;
};

}  // namespace daq
