// The D2XX calls on real FTDI devices, through libftdi (which drives libusb).
//
// Differences from the vendor library that callers can notice: one row per USB device (the
// first interface of multi-interface chips), and a read returns after its timeout plus at most
// one latency-timer period, because the chip only answers a bulk read once per period.
#include "daq/ftdi/backend.hpp"
#include "logging/log.hpp"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace daq::ftdi {
namespace {

constexpr const char* kTarget = "veskdaq_rs::ftdi";

// Chip type codes as the D2XX enumeration reports them, from the USB device release number.
std::uint32_t chip_type(const libusb_device_descriptor& descriptor) {
    switch (descriptor.bcdDevice) {
        case 0x0200:
            // Release 0x0200 is shared by two chips; a missing serial number string index tells
            // them apart.
            return descriptor.iSerialNumber == 0 ? 0 /*BM*/ : 1 /*AM*/;
        case 0x0400:
            return 0;  // BM
        case 0x0500:
            return 4;  // 2232C
        case 0x0600:
            return 5;  // 232R
        case 0x0700:
            return 6;  // 2232H
        case 0x0800:
            return 7;  // 4232H
        case 0x0900:
            return 8;  // 232H
        case 0x1000:
            return 9;  // X series
        default:
            return 3;  // unknown
    }
}

// A USB device's place on the bus, which identifies it while it stays plugged in.
using Location = std::pair<int, int>;

// The address is assigned anew when a device is plugged in again, so a location must not outlive
// the connection it was taken from.
Location location_of(libusb_device* device) {
    return {libusb_get_bus_number(device), libusb_get_device_address(device)};
}

struct ContextDeleter {
    void operator()(ftdi_context* context) const { ftdi_free(context); }
};
using Context = std::unique_ptr<ftdi_context, ContextDeleter>;

// ftdi_list_free wants the address of the pointer because it also nulls it; here that only changes
// the local parameter.
struct ListDeleter {
    void operator()(ftdi_device_list* list) const { ftdi_list_free(&list); }
};
using DeviceList = std::unique_ptr<ftdi_device_list, ListDeleter>;

class LibftdiBackend;

// An open device with its own libftdi context. It shares ownership of the backend, so its
// destructor can still reach the backend's set of open locations after another backend has been
// installed.
class LibftdiDevice : public Device {
  public:
    LibftdiDevice(std::shared_ptr<LibftdiBackend> backend, Context context, DeviceInfoNode info,
                  Location location)
        : backend_(std::move(backend)),
          context_(std::move(context)),
          info_(info),
          location_(location) {}
    ~LibftdiDevice() override;

    FtStatus set_data_characteristics(std::uint8_t word_length, std::uint8_t stop_bits,
                                      std::uint8_t parity) override {
        // Only 8N1 is supported; other settings are refused before the chip is touched.
        if (word_length != kBits8 || stop_bits != kStopBits1 || parity != kParityNone)
            return kInvalidParameter;
        return status(ftdi_set_line_property(context_.get(), BITS_8, STOP_BIT_1, NONE));
    }

    FtStatus set_baud_rate(std::uint32_t baud_rate) override {
        // libftdi takes the rate as a signed int, so larger values are refused rather than wrapped
        // to negative ones.
        if (baud_rate == 0 || baud_rate > INT_MAX)
            return kInvalidBaudRate;
        int result = ftdi_set_baudrate(context_.get(), static_cast<int>(baud_rate));
        // libftdi returns -1 for a rate it cannot produce and other negative values for USB
        // failures; the two are kept apart for the caller.
        return result == -1 ? kInvalidBaudRate : status(result);
    }

    FtStatus set_timeouts(std::uint32_t read_ms, std::uint32_t write_ms) override {
        // Only stored here: the loop in read() does the timing, so a new value applies from the
        // next read.
        read_timeout_ = std::chrono::milliseconds(read_ms);
        // libusb treats 0 as "wait forever"; a write must stay bounded.
        context_->usb_write_timeout =
            static_cast<int>(std::clamp<std::uint32_t>(write_ms, 1, INT_MAX));
        return kOk;
    }

    FtStatus set_flow_control(std::uint16_t mode, std::uint8_t, std::uint8_t) override {
        if (mode == kFlowRtsCts)
            return status(ftdi_setflowctrl(context_.get(), SIO_RTS_CTS_HS));
        if (mode == kFlowNone)
            return status(ftdi_setflowctrl(context_.get(), SIO_DISABLE_FLOW_CTRL));
        return kInvalidParameter;
    }

    FtStatus purge(std::uint32_t mask) override {
        // The receive side goes first, and if it fails the transmit side is not attempted. A mask
        // with neither bit does nothing and succeeds.
        if ((mask & kPurgeRx) && ftdi_tciflush(context_.get()) < 0)
            return kIoError;
        if ((mask & kPurgeTx) && ftdi_tcoflush(context_.get()) < 0)
            return kIoError;
        return kOk;
    }

    // Reads until the buffer is full or the read timeout has passed.
    FtStatus read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* read) override {
        auto deadline = std::chrono::steady_clock::now() + read_timeout_;
        std::uint32_t total = 0;
        // ftdi_read_data may return 0 when the chip has nothing to deliver, so an empty result
        // does not end the loop. The deadline is checked after each attempt, which gives even a
        // zero timeout one try. If 60 of 100 bytes arrive and then nothing, the call returns kOk
        // with 60 once the deadline has passed.
        while (total < length) {
            auto chunk = static_cast<int>(std::min<std::uint32_t>(length - total, INT_MAX));
            int n = ftdi_read_data(context_.get(), buffer + total, chunk);
            if (n < 0) {
                *read = total;
                // Bytes received before the failure are in the buffer and counted in `*read`.
                return kIoError;
            }
            total += static_cast<std::uint32_t>(n);
            if (std::chrono::steady_clock::now() >= deadline)
                break;
        }
        *read = total;
        return kOk;
    }

    FtStatus write(const std::uint8_t* bytes, std::uint32_t length,
                   std::uint32_t* written) override {
        // A length above INT_MAX is cut to fit libftdi's int: of 3,000,000,000 bytes at most
        // 2,147,483,647 are sent, and the call then ends in kIoError as a short write.
        auto size = static_cast<int>(std::min<std::uint32_t>(length, INT_MAX));
        int n = ftdi_write_data(context_.get(), bytes, size);
        // On this path `*written` is not set; after a short write it holds the count that did go
        // out.
        if (n < 0)
            return kIoError;
        *written = static_cast<std::uint32_t>(n);
        return static_cast<std::uint32_t>(n) == length ? kOk : kIoError;
    }

    const DeviceInfoNode& info() const override { return info_; }

  private:
    static FtStatus status(int result) { return result < 0 ? kIoError : kOk; }

    // Declared first and so destroyed last, after the context has been freed.
    std::shared_ptr<LibftdiBackend> backend_;
    Context context_;
    DeviceInfoNode info_;
    Location location_;
    // Until set_timeouts is called, a read makes a single attempt.
    std::chrono::milliseconds read_timeout_{0};
};

class LibftdiBackend : public Backend, public std::enable_shared_from_this<LibftdiBackend> {
  public:
    FtStatus list(std::vector<DeviceInfoNode>& devices) override;
    FtStatus open(std::string_view serial_number, std::unique_ptr<Device>& device) override;

    // Takes the mutex, so a LibftdiDevice must not be destroyed by code that already holds it.
    void forget(Location location) {
        std::lock_guard lock(mutex_);
        open_here_.erase(location);
    }

  private:
    // Opens a context; a host without a USB subsystem has no devices rather than an error.
    static Context new_context() { return Context(ftdi_new()); }

    DeviceInfoNode describe(ftdi_context* context, libusb_device* device, bool open_here);

    // Visits the devices on the bus, with the lock held, as `visit(device, location, open_here)`
    // until it gives a status: that status, kIoError when the bus cannot be searched, nothing
    // when no visit gave one.
    template <class Visit>
    std::optional<FtStatus> search(ftdi_context* context, Visit visit);

    // Guards open_here_, and is also held while strings are read and a device is opened, so list()
    // and open() do not probe the same device at once.
    std::mutex mutex_;
    std::set<Location> open_here_;  // devices this process holds open
};

// Closes before forgetting: while the location is still in the set, list() reports the device as
// opened and open() passes over it, so neither touches it half closed.
LibftdiDevice::~LibftdiDevice() {
    ftdi_usb_close(context_.get());
    backend_->forget(location_);
}

// Builds the row for one device. With open_here set the strings are not read, since that would
// open a device this process already uses. The caller holds the mutex.
DeviceInfoNode LibftdiBackend::describe(ftdi_context* context, libusb_device* device,
                                        bool open_here) {
    DeviceInfoNode node;
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) == 0) {
        node.type = chip_type(descriptor);
        // Vendor 0x0403 with product 0x6001 gives 0x04036001. If the descriptor cannot be read,
        // type and id stay 0.
        node.id = (std::uint32_t{descriptor.idVendor} << 16) | descriptor.idProduct;
    }
    // The libusb speed values rise with speed, so faster devices get the flag too and an unknown
    // speed does not.
    if (libusb_get_device_speed(device) >= LIBUSB_SPEED_HIGH)
        node.flags |= kFlagHighSpeed;
    auto [bus, address] = location_of(device);
    // Bus 1, address 5 gives 0x0105. USB addresses end at 127 and fit the low byte.
    node.loc_id = static_cast<std::uint32_t>(bus << 8 | address);
    // Reading the strings opens the device; one that is held elsewhere cannot tell them.
    if (open_here ||
        ftdi_usb_get_strings(context, device, nullptr, 0, node.description, kDescriptionSize,
                             node.serial_number, kSerialNumberSize) < 0) {
        // Any failure to read the strings counts as opened, whatever its cause. The texts are
        // cleared because the call may have filled in the description before it failed on the
        // serial number.
        node.flags |= kFlagOpened;
        std::memset(node.serial_number, 0, kSerialNumberSize);
        std::memset(node.description, 0, kDescriptionSize);
    }
    return node;
}

template <class Visit>
std::optional<FtStatus> LibftdiBackend::search(ftdi_context* context, Visit visit) {
    ftdi_device_list* raw = nullptr;
    int count = ftdi_usb_find_all(context, &raw, 0, 0);
    DeviceList list(raw);
    if (count < 0)
        return kIoError;
    std::lock_guard lock(mutex_);
    for (auto* entry = list.get(); entry != nullptr; entry = entry->next) {
        const Location location = location_of(entry->dev);
        if (auto status = visit(entry->dev, location, open_here_.contains(location)))
            return status;
    }
    return std::nullopt;
}

FtStatus LibftdiBackend::list(std::vector<DeviceInfoNode>& devices) {
    devices.clear();
    auto context = new_context();
    if (!context) {
        VLOG_DEBUG(kTarget, "USB is not available; no FTDI devices");
        return kOk;
    }
    auto describe_each = [&](libusb_device* entry, Location, bool open_here) {
        devices.push_back(describe(context.get(), entry, open_here));
        return std::optional<FtStatus>();
    };
    return search(context.get(), describe_each).value_or(kOk);
}

FtStatus LibftdiBackend::open(std::string_view serial_number, std::unique_ptr<Device>& device) {
    auto context = new_context();
    if (!context)
        return kDeviceNotFound;
    ftdi_context* const raw_context = context.get();
    auto open_matching = [&](libusb_device* entry, Location location,
                             bool open_here) -> std::optional<FtStatus> {
        if (open_here)
            return std::nullopt;
        auto info = describe(raw_context, entry, false);
        if (info.flags & kFlagOpened)
            return std::nullopt;
        if (std::string_view(info.serial_number, strnlen(info.serial_number, kSerialNumberSize)) !=
            serial_number)
            return std::nullopt;
        if (ftdi_usb_open_dev(raw_context, entry) < 0)
            return kDeviceNotOpened;
        open_here_.insert(location);
        device =
            std::make_unique<LibftdiDevice>(shared_from_this(), std::move(context), info, location);
        return kOk;
    };
    return search(raw_context, open_matching).value_or(kDeviceNotFound);
}

}  // namespace

std::shared_ptr<Backend> make_libftdi_backend() {
    return std::make_shared<LibftdiBackend>();
}

}  // namespace daq::ftdi
