// A table of simulated FTDI devices behind the D2XX layer, for the connection tests (built
// into a test-only library, not into the server). Each device records the settings it was
// given and can be told to fail a step.
// Thread-safe: tests may inspect and feed devices while the server uses them.
#pragma once

#include "daq/ftdi/backend.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace daq::ftdi {

struct FakeDeviceConfig {
    std::string serial_number{};  // at most 16 bytes are reported
    std::string description{};    // at most 64 bytes are reported
    std::uint32_t type = 0;
    std::uint32_t id = 0x04036001;
    bool high_speed = false;
    bool opened_elsewhere = false;  // listed as open, without serial number; cannot be opened
    // Failure injection.
    bool fail_open = false;
    bool fail_data_characteristics = false;
    std::set<std::uint32_t> rejected_baud_rates{};
    bool fail_purge = false;
    bool fail_write = false;
};

// What the device was told so far.
struct FakeDeviceState {
    bool open = false;
    int times_opened = 0;
    int times_closed = 0;
    std::uint32_t baud_rate = 0;
    std::uint32_t read_timeout_ms = 0;
    std::uint32_t write_timeout_ms = 0;
    std::uint16_t flow_control = 0;
    bool data_characteristics_8n1 = false;
    int rx_purges = 0;
    int tx_purges = 0;
    std::vector<std::uint8_t> written;
};

class FakeDevice {
  public:
    explicit FakeDevice(FakeDeviceConfig config) : config_(std::move(config)) {}

    const FakeDeviceConfig& config() const { return config_; }
    FakeDeviceState state() const;
    // Bytes the device "receives from the board"; later reads return them.
    void feed(const std::vector<std::uint8_t>& bytes);

  private:
    friend class FakeBackend;
    friend class FakeOpenDevice;

    const FakeDeviceConfig config_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    FakeDeviceState state_;
    std::deque<std::uint8_t> incoming_;
};

class FakeBackend : public Backend {
  public:
    std::shared_ptr<FakeDevice> add(FakeDeviceConfig config);

    FtStatus list(std::vector<DeviceInfoNode>& devices) override;
    FtStatus open(std::string_view serial_number, std::unique_ptr<Device>& device) override;

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<FakeDevice>> devices_;
};

}  // namespace daq::ftdi
