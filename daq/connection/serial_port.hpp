// A tty device opened for raw 8N1 use, non-blocking and exclusive. Thin wrapper over the POSIX
// calls; every method is one system call and never waits on the line.
// Not thread-safe: the owning connection serialises calls with its device mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

namespace daq {

class SerialPort {
  public:
    // Opens `path` raw, 8 data bits, no parity, 1 stop bit, receiver on, modem lines ignored,
    // no flow control, exclusive (TIOCEXCL and an advisory lock) and non-blocking.
    static std::expected<SerialPort, std::error_code> open(const std::string& path,
                                                           std::uint32_t baud_rate);

    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&&) = delete;
    ~SerialPort();

    std::error_code set_baud_rate(std::uint32_t baud_rate);
    std::error_code set_rts_cts(bool enabled);
    std::error_code flush_input();
    std::error_code flush_output();

    // One write attempt; the count the driver accepted (may be short), or the error
    // (would_block / resource_unavailable_try_again when nothing fits now).
    std::expected<std::size_t, std::error_code> write_some(std::span<const std::uint8_t> bytes);
    // One read attempt; 0 bytes when nothing is waiting.
    std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> buffer);
    // Waits until a byte is waiting or `timeout` passed; used outside the device mutex so an
    // idle reader does not spin.
    void wait_readable(std::chrono::milliseconds timeout) const;

    int fd() const { return fd_; }

  private:
    explicit SerialPort(int fd) : fd_(fd) {}

    int fd_;
};

}  // namespace daq
