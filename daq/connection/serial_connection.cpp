/*
 * Runs the operations of one serial port as coroutines that take turns on a shared device mutex. A
 * device call typically locks the mutex, makes one port call, unlocks, and only then logs a
 * failure and maps the system error to a ConnectionError kind. The baud rate and flow control are
 * remembered in shared atomics, written after the port has accepted them, and info() answers from
 * those without asking the device. open() goes through the same flow control call as later callers
 * before it hands out a connection.
 */
#include "daq/connection/serial_connection.hpp"

#include "daq/connection/log_targets.hpp"
#include "logging/debug_form.hpp"
#include "logging/log.hpp"

#include <fmt/format.h>

namespace daq {

namespace asio = boost::asio;
using logging::Level;

// The flow control flag starts as an assumption; open() makes it true by switching flow control
// off on the port before anyone else gets the connection.
SerialConnection::SerialConnection(std::shared_ptr<Inner> inner, std::string port,
                                   std::uint32_t baud_rate)
    : inner_(std::move(inner)),
      port_(std::move(port)),
      baud_rate_(std::make_shared<std::atomic<std::uint32_t>>(baud_rate)),
      rts_cts_enabled_(std::make_shared<std::atomic<bool>>(false)) {}

asio::awaitable<SerialConnection::Result<SerialConnection>> SerialConnection::open(
    std::string port, std::uint32_t baud_rate) {
    auto span = logging::explicit_span(
        kSerialTarget, "new",
        {{"port", logging::debug_quote(port)}, {"baud_rate", std::to_string(baud_rate)}}, nullptr);
    log_in(span, Level::Info, "Attempting to connect serial device");
    // Any system error from opening ends up as OpenFailed; the particular error code does not
    // travel further.
    auto opened = SerialPort::open(port, baud_rate);
    if (!opened) {
        span.fail(ConnectionError(ConnectionError::Kind::OpenFailed).display());
        co_return std::unexpected(ConnectionError::Kind::OpenFailed);
    }
    // `port` is moved from only here, after the span and the open call have read it. The opened
    // port moves into the shared Inner, which owns the descriptor from now on.
    SerialConnection connection(std::make_shared<Inner>(std::move(*opened)), std::move(port),
                                baud_rate);
    // Whatever state the port was left in, hardware flow control starts off.
    if (auto off = co_await connection.set_flow_control_rts_cts(false, &span); !off) {
        span.fail(off.error().display());
        co_return std::unexpected(off.error());  // the port closes with `connection`
    }
    co_return connection;
}

asio::awaitable<SerialConnection::Result<void>> SerialConnection::set_baud_rate(
    std::uint32_t baud_rate) const {
    auto span = logging::explicit_span(kSerialTarget, "set_baud_rate",
                                       {{"baud_rate", std::to_string(baud_rate)}}, nullptr);
    log_in(span, Level::Info, "Setting baud rate");
    std::error_code error;
    {
        // The block ends the guard's life right after the port call, so logging and the code below
        // do not hold up other users of the device.
        auto guard = co_await inner_->mutex.lock();
        error = inner_->port.set_baud_rate(baud_rate);
    }
    if (error) {
        span.fail(ConnectionError(ConnectionError::Kind::ConfigureFailed).display());
        co_return std::unexpected(ConnectionError::Kind::ConfigureFailed);
    }
    // Reached only on success. If a port at 9600 rejects 115200, info() goes on reporting 9600.
    baud_rate_->store(baud_rate);
    co_return Result<void>{};
}

asio::awaitable<void> SerialConnection::set_timeout(std::chrono::nanoseconds timeout) const {
    auto span = logging::explicit_span(kSerialTarget, "set_timeout",
                                       {{"timeout", logging::debug_duration(timeout)}}, nullptr);
    // The guard lasts until the coroutine returns, so this call finishes only after any device
    // call already holding the mutex. The timeout itself goes no further than the log record.
    auto guard = co_await inner_->mutex.lock();
}

// `parent` is read when the body starts, so the span it points to must still exist then. Like the
// baud rate, the remembered flag changes only after the port has taken the new setting.
asio::awaitable<SerialConnection::Result<void>> SerialConnection::set_flow_control_rts_cts(
    bool enabled, const logging::Span* parent) const {
    auto span = logging::explicit_span(kSerialTarget, "set_flow_control_rts_cts",
                                       {{"enabled", enabled ? "true" : "false"}}, parent);
    log_in(span, Level::Debug, "Setting flow control (RTS/CTS) to {}", enabled);
    std::error_code error;
    {
        auto guard = co_await inner_->mutex.lock();
        error = inner_->port.set_rts_cts(enabled);
    }
    if (error) {
        span.fail(ConnectionError(ConnectionError::Kind::ConfigureFailed).display());
        co_return std::unexpected(ConnectionError::Kind::ConfigureFailed);
    }
    rts_cts_enabled_->store(enabled);
    co_return Result<void>{};
}

// A failure is reported as Other and not ConfigureFailed, since no setting is involved and no
// remembered value changes.
asio::awaitable<SerialConnection::Result<void>> SerialConnection::clear_input_buffer() const {
    auto span = logging::explicit_span(kSerialTarget, "clear_input_buffer", {}, nullptr);
    std::error_code error;
    {
        auto guard = co_await inner_->mutex.lock();
        error = inner_->port.flush_input();
    }
    if (error) {
        span.fail(ConnectionError(ConnectionError::Kind::Other).display());
        co_return std::unexpected(ConnectionError::Kind::Other);
    }
    co_return Result<void>{};
}

asio::awaitable<SerialConnection::Result<void>> SerialConnection::clear_output_buffer() const {
    auto span = logging::explicit_span(kSerialTarget, "clear_output_buffer", {}, nullptr);
    std::error_code error;
    {
        auto guard = co_await inner_->mutex.lock();
        error = inner_->port.flush_output();
    }
    if (error) {
        span.fail(ConnectionError(ConnectionError::Kind::Other).display());
        co_return std::unexpected(ConnectionError::Kind::Other);
    }
    co_return Result<void>{};
}

// Input goes first, and if that fails the output buffer is left alone. The two calls lock
// separately, so another device call can run between them.
asio::awaitable<SerialConnection::Result<void>> SerialConnection::clear_buffers() const {
    if (auto input = co_await clear_input_buffer(); !input)
        co_return input;
    co_return co_await clear_output_buffer();
}

// `bytes` must stay valid until the coroutine finishes, because waiting for the mutex can suspend
// it before the data is read.
asio::awaitable<SerialConnection::Result<std::size_t>> SerialConnection::send(
    std::span<const std::uint8_t> bytes) const {
    std::expected<std::size_t, std::error_code> written;
    {
        auto guard = co_await inner_->mutex.lock();
        written = inner_->port.write_some(bytes);
    }
    // Nothing accepted counts as a timeout, like any write error.
    if (!written || (*written == 0 && !bytes.empty()))
        co_return std::unexpected(ConnectionError::Kind::TimedOut);
    // Can be less than the size asked for, and the caller has to send the rest. If the driver
    // takes 4 of 10 bytes the result is 4; an empty span with nothing written gives 0 and no
    // error.
    co_return *written;
}

// The buffer must outlive any wait for the mutex. A result of 0 is a success, so callers have to
// tell it apart from an error.
asio::awaitable<SerialConnection::Result<std::size_t>> SerialConnection::read(
    std::span<std::uint8_t> buffer) const {
    std::expected<std::size_t, std::error_code> got;
    {
        auto guard = co_await inner_->mutex.lock();
        got = inner_->port.read_some(buffer);
    }
    if (!got)
        co_return std::unexpected(ConnectionError::Kind::Other);
    co_return *got;
}

// Blocks the calling thread while another call holds the mutex, where read() would suspend its
// coroutine instead. The guard is held until the function returns.
SerialConnection::Result<std::size_t> SerialConnection::read_blocking(
    std::span<std::uint8_t> buffer) const {
    auto guard = inner_->mutex.lock_blocking();
    auto got = inner_->port.read_some(buffer);
    if (!got)
        return std::unexpected(ConnectionError::Kind::Other);
    return *got;
}

// Staying off the mutex lets senders work while a reader idles here. The return does not tell data
// from a timeout, and another reader may take the bytes first, so the read that follows can still
// yield 0.
void SerialConnection::wait_readable(std::chrono::milliseconds timeout) const {
    inner_->port.wait_readable(timeout);
}

// Takes no mutex, so it answers even during a device call. The two values are loaded one after the
// other, not as a single snapshot.
SerialConnectionInfo SerialConnection::info() const {
    return {port_, baud_rate_->load(), rts_cts_enabled_->load()};
}

std::string SerialConnection::debug() const {
    using logging::debug_field;
    // The descriptor is read without the mutex. The port's text is built first because it is
    // nested inside the mutex's debug form below.
    const std::string port =
        logging::debug_struct("SerialPort", {debug_field("fd", inner_->port.fd())});
    return logging::debug_struct("SerialConnection",
                                 {{"inner", debug_mutex(port)},
                                  debug_field("port", port_),
                                  debug_field("baud_rate", baud_rate_->load()),
                                  debug_field("rts_cts_enabled", rts_cts_enabled_->load())});
}

}  // namespace daq
