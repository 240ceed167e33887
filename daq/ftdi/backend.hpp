// What carries the D2XX calls: a backend enumerates and opens devices, a device carries out the
// calls on one open handle. The process has one installed backend at a time.
#pragma once

#include "daq/ftdi/d2xx.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace daq::ftdi {

// One open device. Deleting it closes it.
class Device {
  public:
    virtual ~Device() = default;
    virtual FtStatus set_data_characteristics(std::uint8_t word_length, std::uint8_t stop_bits,
                                              std::uint8_t parity) = 0;
    virtual FtStatus set_baud_rate(std::uint32_t baud_rate) = 0;
    virtual FtStatus set_timeouts(std::uint32_t read_ms, std::uint32_t write_ms) = 0;
    virtual FtStatus set_flow_control(std::uint16_t mode, std::uint8_t xon, std::uint8_t xoff) = 0;
    virtual FtStatus purge(std::uint32_t mask) = 0;
    virtual FtStatus read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* read) = 0;
    virtual FtStatus write(const std::uint8_t* bytes, std::uint32_t length,
                           std::uint32_t* written) = 0;
    // The device as it was enumerated when opened.
    virtual const DeviceInfoNode& info() const = 0;
};

// Thread-safe: list and open may be called from any thread.
class Backend {
  public:
    virtual ~Backend() = default;
    // Devices opened by anyone (this process included) are reported with kFlagOpened and an
    // empty serial number.
    virtual FtStatus list(std::vector<DeviceInfoNode>& devices) = 0;
    virtual FtStatus open(std::string_view serial_number, std::unique_ptr<Device>& device) = 0;
};

// Replaces the process-wide backend and returns the previous one; null restores libftdi.
std::shared_ptr<Backend> install_backend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> current_backend();

// Real FTDI devices through libftdi and libusb.
std::shared_ptr<Backend> make_libftdi_backend();

}  // namespace daq::ftdi
