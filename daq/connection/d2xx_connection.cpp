/*
 * Opens an FTDI device by serial number, configures it and carries bytes to and from it through
 * the D2XX library. Opening builds the connection early and then uses its ordinary setters, so the
 * first settings take the same path as later changes. Each operation on an open connection locks
 * the shared mutex just around its library call and turns a bad status into a ConnectionError. The
 * setters for baud rate and flow control record the value once the library accepts it, and the
 * description of the connection is made from those records without touching the device.
 */
#include "daq/connection/d2xx_connection.hpp"

#include "daq/connection/log_targets.hpp"
#include "daq/ftdi/text.hpp"
#include "logging/debug_form.hpp"
#include "logging/log.hpp"

#include <fmt/format.h>

#include <limits>

namespace daq {

namespace asio = boost::asio;
using logging::Level;
using Kind = ConnectionError::Kind;

namespace {

// Whole milliseconds, or nothing when the library cannot take the value.
std::optional<std::uint32_t> whole_milliseconds(std::chrono::nanoseconds duration) {
    // The cast cuts toward zero: 1,500,000 ns gives 1 ms and 999,999 ns gives 0. The count is
    // still 64 bits wide here, so the range check sees the real value before it is narrowed;
    // 4,294,967,295 ms is the largest accepted.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    if (ms < 0 || ms > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(ms);
}

}  // namespace

// The settings sit behind shared pointers so that a change made through one copy shows in all of
// them, and so that const setters can store to them. The baud rate is filled in before the device
// has it; open drops the connection if applying it fails, so no caller sees an unapplied value.
D2xxConnection::D2xxConnection(std::shared_ptr<Inner> inner, std::string serial_number,
                               std::uint32_t baud_rate)
    : inner_(std::move(inner)),
      serial_number_(std::move(serial_number)),
      baud_rate_(std::make_shared<std::atomic<std::uint32_t>>(baud_rate)),
      rts_cts_enabled_(std::make_shared<std::atomic<bool>>(false)) {}

asio::awaitable<D2xxConnection::Result<D2xxConnection>> D2xxConnection::open(
    std::string serial_number, std::uint32_t baud_rate) {
    auto span = logging::explicit_span(
        kD2xxTarget, "new",
        {{"serial", logging::debug_quote(serial_number)}, {"baud_rate", std::to_string(baud_rate)}},
        nullptr);
    // Marks the span as failed and yields the error in one step, so each early return below
    // reports the same kind to the log and to the caller.
    auto fail = [&](Kind kind) {
        span.fail(ConnectionError(kind).display());
        return std::unexpected(kind);
    };
    log_in(span, Level::Info, "Attempting to connect D2XX device");
    ftdi::FtHandle handle = nullptr;
    if (ftdi::FT_OpenEx(serial_number.c_str(), ftdi::kOpenBySerialNumber, &handle) != ftdi::kOk)
        co_return fail(Kind::OpenFailed);
    auto inner = std::make_shared<Inner>(handle);  // closes the device on every failure below
    // No lock is needed yet: the handle has not left this function. The raw copy stays usable
    // because `inner` owns the device.
    if (ftdi::FT_SetDataCharacteristics(handle, ftdi::kBits8, ftdi::kStopBits1,
                                        ftdi::kParityNone) != ftdi::kOk)
        co_return fail(Kind::ConfigureFailed);
    D2xxConnection connection(std::move(inner), std::move(serial_number), baud_rate);
    // From here a failure destroys `connection`, the last owner of the device, which closes it.
    // Passing the span makes each setter's span a child of this one.
    if (auto r = co_await connection.set_baud_rate(baud_rate, &span); !r)
        co_return fail(r.error().kind);
    if (auto r = co_await connection.set_timeouts(kDefaultTimeout, kDefaultTimeout, &span); !r)
        co_return fail(r.error().kind);
    if (auto r = co_await connection.set_flow_control_rts_cts(false, &span); !r)
        co_return fail(r.error().kind);
    co_return connection;
}

asio::awaitable<D2xxConnection::Result<void>> D2xxConnection::set_baud_rate(
    std::uint32_t baud_rate, const logging::Span* parent) const {
    auto span = logging::explicit_span(kD2xxTarget, "set_baud_rate",
                                       {{"baud_rate", std::to_string(baud_rate)}}, parent);
    log_in(span, Level::Info, "Setting baud rate");
    // The inner block ends the lock right after the library call, so the logging and the result
    // below do not hold up other users of the device. The other operations here follow the same
    // pattern.
    ftdi::FtStatus status;
    {
        auto guard = co_await inner_->mutex.lock();
        status = ftdi::FT_SetBaudRate(inner_->handle, baud_rate);
    }
    if (status != ftdi::kOk) {
        span.fail(ConnectionError(Kind::ConfigureFailed).display());
        co_return std::unexpected(Kind::ConfigureFailed);
    }
    // Stored only on success, so a refused rate leaves the earlier value in info() and debug().
    baud_rate_->store(baud_rate);
    co_return Result<void>{};
}

asio::awaitable<D2xxConnection::Result<void>> D2xxConnection::set_timeouts(
    std::chrono::nanoseconds read, std::chrono::nanoseconds write,
    const logging::Span* parent) const {
    auto span = logging::explicit_span(
        kD2xxTarget, "set_timeouts",
        {{"read", logging::debug_duration(read)}, {"write", logging::debug_duration(write)}},
        parent);
    auto read_ms = whole_milliseconds(read);
    auto write_ms = whole_milliseconds(write);
    // Starts as a failure: if either duration does not fit, the library is not called, the mutex
    // is not taken and the check below reports ConfigureFailed.
    ftdi::FtStatus status = ftdi::kInvalidParameter;
    if (read_ms && write_ms) {
        auto guard = co_await inner_->mutex.lock();
        status = ftdi::FT_SetTimeouts(inner_->handle, *read_ms, *write_ms);
    }
    if (status != ftdi::kOk) {
        span.fail(ConnectionError(Kind::ConfigureFailed).display());
        co_return std::unexpected(Kind::ConfigureFailed);
    }
    co_return Result<void>{};
}

asio::awaitable<D2xxConnection::Result<void>> D2xxConnection::set_flow_control_rts_cts(
    bool enabled, const logging::Span* parent) const {
    auto span = logging::explicit_span(kD2xxTarget, "set_flow_control_rts_cts",
                                       {{"enabled", enabled ? "true" : "false"}}, parent);
    log_in(span, Level::Debug, "Setting flow control (RTS/CTS) to {}", enabled);
    ftdi::FtStatus status;
    {
        auto guard = co_await inner_->mutex.lock();
        // The two zeros are the XON and XOFF characters, which matter only for software flow
        // control.
        status = ftdi::FT_SetFlowControl(inner_->handle,
                                         enabled ? ftdi::kFlowRtsCts : ftdi::kFlowNone, 0, 0);
    }
    if (status != ftdi::kOk) {
        span.fail(ConnectionError(Kind::ConfigureFailed).display());
        co_return std::unexpected(Kind::ConfigureFailed);
    }
    rts_cts_enabled_->store(enabled);
    co_return Result<void>{};
}

// Shared body of the two clear calls: the mask picks the direction, and the span name lets the log
// show which one was asked for.
asio::awaitable<D2xxConnection::Result<void>> D2xxConnection::purge(std::uint32_t mask,
                                                                    const char* span_name) const {
    auto span = logging::explicit_span(kD2xxTarget, span_name, {}, nullptr);
    ftdi::FtStatus status;
    {
        auto guard = co_await inner_->mutex.lock();
        status = ftdi::FT_Purge(inner_->handle, mask);
    }
    if (status != ftdi::kOk) {
        span.fail(ConnectionError(Kind::Other).display());
        co_return std::unexpected(Kind::Other);
    }
    co_return Result<void>{};
}

asio::awaitable<D2xxConnection::Result<void>> D2xxConnection::clear_input_buffer() const {
    co_return co_await purge(ftdi::kPurgeRx, "clear_input_buffer");
}

asio::awaitable<D2xxConnection::Result<void>> D2xxConnection::clear_output_buffer() const {
    co_return co_await purge(ftdi::kPurgeTx, "clear_output_buffer");
}

// Stops at the first failure, leaving the output buffer as it was. The mutex is taken once for
// each direction, so another call on the device may run between the two.
asio::awaitable<D2xxConnection::Result<void>> D2xxConnection::clear_buffers() const {
    if (auto input = co_await clear_input_buffer(); !input)
        co_return input;
    co_return co_await clear_output_buffer();
}

asio::awaitable<D2xxConnection::Result<std::string>> D2xxConnection::description() const {
    // The library fills both texts in one call; the serial number is not used, and the null
    // arguments skip the values not wanted. Zeroed buffers keep unwritten bytes from being read as
    // garbage.
    char serial[ftdi::kDescriptionSize] = {};
    char description[ftdi::kDescriptionSize] = {};
    ftdi::FtStatus status;
    {
        auto guard = co_await inner_->mutex.lock();
        status =
            ftdi::FT_GetDeviceInfo(inner_->handle, nullptr, nullptr, serial, description, nullptr);
    }
    if (status != ftdi::kOk)
        co_return std::unexpected(Kind::Other);
    co_return ftdi::field_text(description, sizeof description);
}

asio::awaitable<D2xxConnection::Result<std::size_t>> D2xxConnection::send(
    std::span<const std::uint8_t> bytes) const {
    // The library takes a 32-bit length. Without this check the cast below would wrap: 2^32 + 1
    // bytes would go out as 1.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        co_return std::unexpected(Kind::TimedOut);
    std::uint32_t written = 0;
    ftdi::FtStatus status;
    {
        auto guard = co_await inner_->mutex.lock();
        status = ftdi::FT_Write(inner_->handle, bytes.data(),
                                static_cast<std::uint32_t>(bytes.size()), &written);
    }
    if (status != ftdi::kOk)
        co_return std::unexpected(Kind::TimedOut);
    co_return written;
}

D2xxConnection::Result<std::size_t> D2xxConnection::read_blocking(
    std::span<std::uint8_t> buffer) const {
    // An oversized buffer is clamped rather than refused as in send, because filling only the
    // front of it is a valid read.
    auto length = static_cast<std::uint32_t>(
        std::min<std::size_t>(buffer.size(), std::numeric_limits<std::uint32_t>::max()));
    std::uint32_t got = 0;
    // Held until the function returns, so a command sent meanwhile waits for this read to end, up
    // to the read timeout.
    auto guard = inner_->mutex.lock_blocking();
    if (ftdi::FT_Read(inner_->handle, buffer.data(), length, &got) != ftdi::kOk)
        return std::unexpected(Kind::Other);
    // May be less than asked for, and 0 when nothing arrived in time; neither is an error.
    return got;
}

D2xxConnectionInfo D2xxConnection::info() const {
    // The empty value is the COM port. The two settings are loaded one after the other, so a
    // change made in between can show in one and not the other.
    return {serial_number_, std::nullopt, baud_rate_->load(), rts_cts_enabled_->load()};
}

// The handle is printed as an address without taking the mutex; it is set when the device is
// opened and stays the same until it is closed.
std::string D2xxConnection::debug() const {
    using logging::debug_field;
    const std::string handle = logging::debug_tuple(
        "FtHandle", fmt::format("{}", static_cast<const void*>(inner_->handle)));
    return logging::debug_struct("D2xxConnection",
                                 {{"inner", debug_mutex(handle)},
                                  debug_field("serial_number", serial_number_),
                                  debug_field("baud_rate", baud_rate_->load()),
                                  debug_field("rts_cts_enabled", rts_cts_enabled_->load())});
}

}  // namespace daq
