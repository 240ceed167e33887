// A board on a serial port: the Serial kind of Connection. Copies share the port, the device
// mutex and the last applied settings; the port closes with the last copy.
// Thread-safe: every device call takes the device mutex; the settings are atomics.
#pragma once

#include "daq/connection/async_mutex.hpp"
#include "daq/connection/connection_error.hpp"
#include "daq/connection/connection_info.hpp"
#include "daq/connection/serial_port.hpp"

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

class SerialConnection {
  public:
    template <typename T>
    using Result = std::expected<T, ConnectionError>;

    // The port and the mutex that serialises calls on it.
    struct Inner {
        explicit Inner(SerialPort p) : port(std::move(p)) {}
        AsyncMutex mutex;
        SerialPort port;
    };

    // Opens `port` raw 8N1 at `baud_rate`, exclusive and non-blocking, flow control off.
    static boost::asio::awaitable<Result<SerialConnection>> open(std::string port,
                                                                 std::uint32_t baud_rate);

    boost::asio::awaitable<Result<void>> set_baud_rate(std::uint32_t baud_rate) const;
    // Accepted and without effect: the port is non-blocking, so no I/O timeout applies.
    boost::asio::awaitable<void> set_timeout(std::chrono::nanoseconds timeout) const;
    boost::asio::awaitable<Result<void>> set_flow_control_rts_cts(
        bool enabled, const logging::Span* parent = nullptr) const;
    boost::asio::awaitable<Result<void>> clear_input_buffer() const;
    boost::asio::awaitable<Result<void>> clear_output_buffer() const;
    boost::asio::awaitable<Result<void>> clear_buffers() const;

    // One non-blocking write attempt; the count accepted, or TimedOut when nothing was.
    boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> bytes) const;
    // One non-blocking read attempt; 0 when nothing is waiting.
    boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) const;
    // The same attempt for a reader thread, which blocks on the device mutex.
    Result<std::size_t> read_blocking(std::span<std::uint8_t> buffer) const;
    // Waits (without the mutex) until bytes are waiting or `timeout` passed.
    void wait_readable(std::chrono::milliseconds timeout) const;

    SerialConnectionInfo info() const;
    std::string debug() const;

    const std::string& port() const { return port_; }

  private:
    SerialConnection(std::shared_ptr<Inner> inner, std::string port, std::uint32_t baud_rate);

    std::shared_ptr<Inner> inner_;
    std::string port_;
    std::shared_ptr<std::atomic<std::uint32_t>> baud_rate_;
    std::shared_ptr<std::atomic<bool>> rts_cts_enabled_;
};

}  // namespace daq
