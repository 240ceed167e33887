// Helpers for the connection tests: running a coroutine to completion, pseudo-terminals and a
// scoped fake FTDI device table.
#pragma once

#include "daq/ftdi/backend.hpp"
#include "support/fake_ftdi_backend.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace connection_support {

// Runs `task` on `io` until it finishes and returns its result.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    std::optional<T> result;
    auto body = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); };
    auto future = boost::asio::co_spawn(io, body(), boost::asio::use_future);
    io.restart();
    io.run();
    future.get();
    return std::move(*result);
}

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    future.get();
}

// A pseudo-terminal pair: the test plays the board on the master side, the code under test
// opens `slave_path`.
class PseudoTerminal {
  public:
    PseudoTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("cannot create a pseudo-terminal");
        slave_path_ = ptsname(master_);
    }
    ~PseudoTerminal() { ::close(master_); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& slave_path() const { return slave_path_; }
    int master() const { return master_; }

    void write(const std::vector<std::uint8_t>& bytes) const {
        if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("short write to the pseudo-terminal");
    }

    // Reads until `count` bytes arrived or `timeout` passed.
    std::vector<std::uint8_t> read(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(2)) const {
        std::vector<std::uint8_t> bytes;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd request{master_, POLLIN, 0};
            if (::poll(&request, 1, 10) <= 0)
                continue;
            std::uint8_t buffer[4096];
            auto n = ::read(master_, buffer, sizeof buffer);
            if (n > 0)
                bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

  private:
    int master_ = -1;
    std::string slave_path_;
};

// Installs a fake FTDI device table for the lifetime of the object.
class ScopedFakeFtdi {
  public:
    ScopedFakeFtdi() : backend_(std::make_shared<daq::ftdi::FakeBackend>()) {
        previous_ = daq::ftdi::install_backend(backend_);
    }
    ~ScopedFakeFtdi() { daq::ftdi::install_backend(previous_); }
    ScopedFakeFtdi(const ScopedFakeFtdi&) = delete;
    ScopedFakeFtdi& operator=(const ScopedFakeFtdi&) = delete;

    daq::ftdi::FakeBackend& backend() { return *backend_; }
    std::shared_ptr<daq::ftdi::FakeDevice> add(daq::ftdi::FakeDeviceConfig config) {
        return backend_->add(std::move(config));
    }

  private:
    std::shared_ptr<daq::ftdi::FakeBackend> backend_;
    std::shared_ptr<daq::ftdi::Backend> previous_;
};

}  // namespace connection_support
