/*
 * Simulates FTDI devices in memory, so that code written against the backend interface runs
 * without hardware. A test adds a device to the table and keeps the shared pointer; the code under
 * test lists the table and opens an entry by serial number, getting a handle that works on the
 * same device object. Settings and written bytes go from the handle into the device's state, which
 * the test reads as a copy, while bytes fed by the test queue up until the handle reads them. The
 * table and each device have their own mutex; where both are held, the table's is taken first.
 */
#include "support/fake_ftdi_backend.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace daq::ftdi {
namespace {

// Cuts the text at `size` and adds no terminator, so a 16-byte serial number fills its 16-byte
// field completely.
void copy_text(const std::string& text, char* out, std::size_t size) {
    std::memcpy(out, text.data(), std::min(text.size(), size));
}

DeviceInfoNode node_of(const FakeDeviceConfig& config, bool open) {
    DeviceInfoNode node;
    node.type = config.type;
    node.id = config.id;
    if (config.high_speed)
        node.flags |= kFlagHighSpeed;
    if (open) {
        node.flags |= kFlagOpened;  // open devices do not show their serial number
    } else {
        copy_text(config.serial_number, node.serial_number, kSerialNumberSize);
    }
    copy_text(config.description, node.description, kDescriptionSize);
    return node;
}

}  // namespace

// One open handle on a fake device.
class FakeOpenDevice : public Device {
  public:
    // The node is taken as if the device were closed, so `info()` still shows the serial number
    // while this handle is open. It reads `device_`, which must therefore stay declared before
    // `info_`.
    explicit FakeOpenDevice(std::shared_ptr<FakeDevice> device)
        : device_(std::move(device)), info_(node_of(device_->config(), false)) {}

    // Destroying the handle is what closes the device and lets it be opened again.
    ~FakeOpenDevice() override {
        std::lock_guard lock(device_->mutex_);
        device_->state_.open = false;
        ++device_->state_.times_closed;
    }

    FtStatus set_data_characteristics(std::uint8_t word_length, std::uint8_t stop_bits,
                                      std::uint8_t parity) override {
        // `config_` is const, so the failure switches are read without the lock; an injected
        // failure leaves the recorded state as it was.
        if (device_->config_.fail_data_characteristics)
            return kIoError;
        std::lock_guard lock(device_->mutex_);
        device_->state_.data_characteristics_8n1 =
            word_length == kBits8 && stop_bits == kStopBits1 && parity == kParityNone;
        return kOk;
    }

    FtStatus set_baud_rate(std::uint32_t baud_rate) override {
        if (device_->config_.rejected_baud_rates.contains(baud_rate))
            return kInvalidBaudRate;
        std::lock_guard lock(device_->mutex_);
        device_->state_.baud_rate = baud_rate;
        return kOk;
    }

    FtStatus set_timeouts(std::uint32_t read_ms, std::uint32_t write_ms) override {
        std::lock_guard lock(device_->mutex_);
        device_->state_.read_timeout_ms = read_ms;
        device_->state_.write_timeout_ms = write_ms;
        return kOk;
    }

    FtStatus set_flow_control(std::uint16_t mode, std::uint8_t, std::uint8_t) override {
        if (mode != kFlowNone && mode != kFlowRtsCts)
            return kInvalidParameter;
        std::lock_guard lock(device_->mutex_);
        device_->state_.flow_control = mode;
        return kOk;
    }

    FtStatus purge(std::uint32_t mask) override {
        if (device_->config_.fail_purge)
            return kIoError;
        std::lock_guard lock(device_->mutex_);
        // One mask may name both directions, and each is counted. Only the receive side drops
        // data; `written` keeps its bytes.
        if (mask & kPurgeRx) {
            device_->incoming_.clear();
            ++device_->state_.rx_purges;
        }
        if (mask & kPurgeTx)
            ++device_->state_.tx_purges;
        return kOk;
    }

    // Waits up to the read timeout for the buffer to fill, like the real call.
    FtStatus read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* read) override {
        std::unique_lock lock(device_->mutex_);
        auto timeout = std::chrono::milliseconds(device_->state_.read_timeout_ms);
        // The wait releases the mutex, which lets `feed` add bytes meanwhile. With a timeout of 0,
        // the initial value, it returns at once.
        device_->arrived_.wait_for(lock, timeout,
                                   [&] { return device_->incoming_.size() >= length; });
        // A timeout is not an error: with 3 bytes queued and 8 asked for, the call waits the full
        // timeout, then returns kOk with `*read` at 3.
        auto n = std::min<std::size_t>(length, device_->incoming_.size());
        std::copy_n(device_->incoming_.begin(), n, buffer);
        device_->incoming_.erase(device_->incoming_.begin(), device_->incoming_.begin() + n);
        *read = static_cast<std::uint32_t>(n);
        return kOk;
    }

    FtStatus write(const std::uint8_t* bytes, std::uint32_t length,
                   std::uint32_t* written) override {
        if (device_->config_.fail_write)
            return kIoError;
        std::lock_guard lock(device_->mutex_);
        device_->state_.written.insert(device_->state_.written.end(), bytes, bytes + length);
        *written = length;
        return kOk;
    }

    const DeviceInfoNode& info() const override { return info_; }

  private:
    std::shared_ptr<FakeDevice> device_;
    DeviceInfoNode info_;
};

FakeDeviceState FakeDevice::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Works whether or not a handle is open; queued bytes survive closing and reopening until they are
// read or purged.
void FakeDevice::feed(const std::vector<std::uint8_t>& bytes) {
    {
        std::lock_guard lock(mutex_);
        incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
    }
    // Notified after the lock is released, so a woken reader need not wait for it.
    arrived_.notify_all();
}

std::shared_ptr<FakeDevice> FakeBackend::add(FakeDeviceConfig config) {
    auto device = std::make_shared<FakeDevice>(std::move(config));
    std::lock_guard lock(mutex_);
    devices_.push_back(device);
    return device;
}

FtStatus FakeBackend::list(std::vector<DeviceInfoNode>& devices) {
    std::lock_guard lock(mutex_);
    devices.clear();
    for (const auto& device : devices_) {
        // `state()` locks the device's mutex, so it must not be held here already.
        bool open = device->config_.opened_elsewhere || device->state().open;
        devices.push_back(node_of(device->config_, open));
    }
    return kOk;
}

FtStatus FakeBackend::open(std::string_view serial_number, std::unique_ptr<Device>& device) {
    std::lock_guard lock(mutex_);
    for (const auto& candidate : devices_) {
        const auto& config = candidate->config_;
        // The first device added with this serial number decides the result; a later duplicate is
        // not tried when that one cannot be opened.
        if (config.serial_number != serial_number)
            continue;
        if (config.fail_open || config.opened_elsewhere)
            return kDeviceNotOpened;
        // Held from the check to the update, so two callers cannot both open the device. The
        // handle's constructor must not lock this mutex.
        std::lock_guard device_lock(candidate->mutex_);
        if (candidate->state_.open)
            return kDeviceNotOpened;
        candidate->state_.open = true;
        ++candidate->state_.times_opened;
        device = std::make_unique<FakeOpenDevice>(candidate);
        return kOk;
    }
    return kDeviceNotFound;
}

}  // namespace daq::ftdi
