// Uses the kernel's termios2 interface, which takes any baud rate as a number (BOTHER), rather
// than the libc one limited to the fixed Bnnn speeds.
#include "daq/connection/serial_port.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

// <sys/ioctl.h> clashes with the kernel's termios structures; ioctl itself is all we need.
extern "C" int ioctl(int fd, unsigned long request, ...);

namespace daq {
namespace {

// Has to run directly after the failed call, before another one can overwrite errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// An empty error code means success and tests false, which is what the `if (auto error = ...)`
// checks below rely on.
std::error_code get_termios(int fd, termios2& settings) {
    return ioctl(fd, TCGETS2, &settings) == 0 ? std::error_code{} : last_error();
}

std::error_code set_termios(int fd, const termios2& settings) {
    return ioctl(fd, TCSETS2, &settings) == 0 ? std::error_code{} : last_error();
}

// Edits settings read from the driver, so flags outside the masks survive. The speed bits of both
// directions are cleared before BOTHER goes in, or old bits would mix with it; BOTHER makes the
// kernel take the numbers in c_ispeed and c_ospeed. CLOCAL ignores the modem status lines and
// CREAD enables the receiver.
void make_raw_8n1(termios2& t, std::uint32_t baud_rate) {
    t.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud_rate;
    t.c_ospeed = baud_rate;
    // With both at zero a read returns at once with whatever has arrived, waiting for neither a
    // byte count nor a timer.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

// The fields that opening promises; the driver may legitimately adjust the rest.
bool same_line_settings(const termios2& a, const termios2& b) {
    constexpr tcflag_t kCflagMask = CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL;
    // The output speed has to match exactly: if 250000 was requested and the driver reports
    // 249900, opening fails.
    return (a.c_cflag & kCflagMask) == (b.c_cflag & kCflagMask) && a.c_ospeed == b.c_ospeed &&
           (a.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) ==
               (b.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) &&
           (a.c_oflag & OPOST) == (b.c_oflag & OPOST) &&
           (a.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP)) ==
               (b.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP));
}

// TCSETS2 can succeed although the driver applied only part of the request, so the settings are
// read back and compared. A mismatch gives invalid_argument, the same error as a rate of 0.
std::error_code configure(int fd, std::uint32_t baud_rate) {
    // Speed 0 means hang-up in termios, so it is refused before the port is touched.
    if (baud_rate == 0)
        return std::make_error_code(std::errc::invalid_argument);
    termios2 settings{};
    if (auto error = get_termios(fd, settings))
        return error;
    make_raw_8n1(settings, baud_rate);
    if (auto error = set_termios(fd, settings))
        return error;
    termios2 applied{};
    if (auto error = get_termios(fd, applied))
        return error;
    if (!same_line_settings(settings, applied))
        return std::make_error_code(std::errc::invalid_argument);
    return {};
}

// Exclusive use: TIOCEXCL stops other opens of the tty, and the advisory lock also stops
// privileged processes (which TIOCEXCL lets through) that honour it, this server included.
std::error_code make_exclusive(int fd) {
    // LOCK_NB turns a lock held elsewhere into an immediate error instead of a wait.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return last_error();
    if (ioctl(fd, TIOCEXCL) != 0)
        return last_error();
    return {};
}

}  // namespace

std::expected<SerialPort, std::error_code> SerialPort::open(const std::string& path,
                                                            std::uint32_t baud_rate) {
    // O_NOCTTY keeps the tty from becoming the controlling terminal, O_NONBLOCK also avoids
    // waiting for carrier during the open, and O_CLOEXEC keeps the descriptor, and the lock with
    // it, out of programs executed later.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_error());
    // From here `port` owns the descriptor, so each early return closes it. The error value is
    // built before that close runs, so close cannot disturb the errno it reports.
    SerialPort port(fd);
    if (!isatty(fd))
        return std::unexpected(std::make_error_code(std::errc::not_a_stream));
    // Exclusive use comes before configuration, so a port locked by another process is refused
    // without its line settings being changed.
    if (auto error = make_exclusive(fd))
        return std::unexpected(error);
    if (auto error = configure(fd, baud_rate))
        return std::unexpected(error);
    return port;
}

// The source is left with -1, which its destructor skips, so the descriptor is closed only once.
SerialPort::SerialPort(SerialPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SerialPort::~SerialPort() {
    if (fd_ >= 0)
        ::close(fd_);  // also releases TIOCEXCL and the lock
}

std::error_code SerialPort::set_baud_rate(std::uint32_t baud_rate) {
    if (baud_rate == 0)
        return std::make_error_code(std::errc::invalid_argument);
    // Starting from the current settings keeps framing and flow control. This read, change and
    // write must not interleave with set_rts_cts, or one change would be lost; SerialConnection
    // holds its mutex around both.
    termios2 settings{};
    if (auto error = get_termios(fd_, settings))
        return error;
    settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = baud_rate;
    settings.c_ospeed = baud_rate;
    return set_termios(fd_, settings);
}

std::error_code SerialPort::set_rts_cts(bool enabled) {
    termios2 settings{};
    if (auto error = get_termios(fd_, settings))
        return error;
    if (enabled)
        settings.c_cflag |= CRTSCTS;
    else
        settings.c_cflag &= ~CRTSCTS;
    return set_termios(fd_, settings);
}

// Discards bytes that were received but not yet read.
std::error_code SerialPort::flush_input() {
    return ioctl(fd_, TCFLSH, TCIFLUSH) == 0 ? std::error_code{} : last_error();
}

// Discards bytes that were written but not yet transmitted.
std::error_code SerialPort::flush_output() {
    return ioctl(fd_, TCFLSH, TCOFLUSH) == 0 ? std::error_code{} : last_error();
}

std::expected<std::size_t, std::error_code> SerialPort::write_some(
    std::span<const std::uint8_t> bytes) {
    // A full output buffer comes back as an EAGAIN error here, whereas read_some reports an idle
    // line as a plain 0.
    auto n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0)
        return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

std::expected<std::size_t, std::error_code> SerialPort::read_some(std::span<std::uint8_t> buffer) {
    auto n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return std::unexpected(last_error());
    }
    return static_cast<std::size_t>(n);
}

void SerialPort::wait_readable(std::chrono::milliseconds timeout) const {
    pollfd request{fd_, POLLIN, 0};
    // Input ends the wait early and a timeout gives 0. The outcome is not returned, so the caller
    // finds out by trying a read.
    int ready = ::poll(&request, 1, static_cast<int>(timeout.count()));
    // A hung-up or failed line reports itself at once and forever; pause instead of spinning.
    if (ready > 0 && !(request.revents & POLLIN))
        ::usleep(timeout.count() * 1000);
}

}  // namespace daq
