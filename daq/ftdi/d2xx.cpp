/*
 * Maps the D2XX-style C functions onto the backend and device interfaces. Listing and opening go
 * to whichever backend is current; every later call goes straight to the device behind the handle,
 * so a handle stays with the backend that opened it even after another is installed. Listing takes
 * two steps: FT_CreateDeviceInfoList stores a process-wide snapshot under a mutex, and
 * FT_GetDeviceInfoList copies from it without enumerating again. Arguments are checked here,
 * before a device or backend sees them.
 */
#include "daq/ftdi/d2xx.hpp"

#include "daq/ftdi/backend.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace daq::ftdi {
namespace {

// Starts out null, which current_backend reads as "use libftdi".
std::atomic<std::shared_ptr<Backend>>& installed_backend() {
    static std::atomic<std::shared_ptr<Backend>> backend;
    return backend;
}

// The snapshot that FT_CreateDeviceInfoList takes and FT_GetDeviceInfoList hands out.
struct Snapshot {
    std::mutex mutex;
    std::vector<DeviceInfoNode> devices;
};

Snapshot& snapshot() {
    static Snapshot instance;
    return instance;
}

}  // namespace

// Returns null if the default was in force. Handing the returned value back to this function
// therefore restores the earlier state in either case.
std::shared_ptr<Backend> install_backend(std::shared_ptr<Backend> backend) {
    return installed_backend().exchange(std::move(backend));
}

// The returned shared_ptr keeps the backend alive for the caller's whole call, even if another
// thread replaces it meanwhile.
std::shared_ptr<Backend> current_backend() {
    auto backend = installed_backend().load();
    if (backend)
        return backend;
    // Created on first need and kept for the life of the process; it is not written to the
    // installed slot.
    static const std::shared_ptr<Backend> libftdi = make_libftdi_backend();
    return libftdi;
}

FtStatus FT_CreateDeviceInfoList(std::uint32_t* count) {
    if (count == nullptr)
        return kInvalidParameter;
    // Enumerates into a local vector without holding the snapshot mutex, so slow USB work does not
    // block readers, and a failure leaves the old snapshot and `*count` as they were.
    std::vector<DeviceInfoNode> devices;
    if (auto status = current_backend()->list(devices); status != kOk)
        return status;
    auto& shared = snapshot();
    std::lock_guard lock(shared.mutex);
    shared.devices = std::move(devices);
    *count = static_cast<std::uint32_t>(shared.devices.size());
    return kOk;
}

FtStatus FT_GetDeviceInfoList(DeviceInfoNode* nodes, std::uint32_t* count) {
    if (nodes == nullptr || count == nullptr)
        return kInvalidParameter;
    auto& shared = snapshot();
    std::lock_guard lock(shared.mutex);
    // With three devices in the snapshot, a capacity of 2 gives two entries and a capacity of 8
    // gives three. Before the first snapshot the result is 0 entries and kOk.
    auto n = std::min<std::size_t>(*count, shared.devices.size());
    std::copy_n(shared.devices.begin(), n, nodes);
    *count = static_cast<std::uint32_t>(n);
    return kOk;
}

FtStatus FT_OpenEx(const char* serial_number, std::uint32_t open_by, FtHandle* handle) {
    if (serial_number == nullptr || handle == nullptr || open_by != kOpenBySerialNumber)
        return kInvalidParameter;
    std::unique_ptr<Device> device;
    // On failure `*handle` is left untouched. On success the caller owns the device and must end
    // it with exactly one FT_Close.
    if (auto status = current_backend()->open(serial_number, device); status != kOk)
        return status;
    *handle = device.release();
    return kOk;
}

FtStatus FT_Close(FtHandle handle) {
    if (handle == nullptr)
        return kInvalidHandle;
    // The virtual destructor does the actual closing; the handle dangles afterwards.
    delete handle;
    return kOk;
}

FtStatus FT_SetDataCharacteristics(FtHandle handle, std::uint8_t word_length,
                                   std::uint8_t stop_bits, std::uint8_t parity) {
    if (handle == nullptr)
        return kInvalidHandle;
    return handle->set_data_characteristics(word_length, stop_bits, parity);
}

FtStatus FT_SetBaudRate(FtHandle handle, std::uint32_t baud_rate) {
    if (handle == nullptr)
        return kInvalidHandle;
    return handle->set_baud_rate(baud_rate);
}

FtStatus FT_SetTimeouts(FtHandle handle, std::uint32_t read_ms, std::uint32_t write_ms) {
    if (handle == nullptr)
        return kInvalidHandle;
    return handle->set_timeouts(read_ms, write_ms);
}

FtStatus FT_SetFlowControl(FtHandle handle, std::uint16_t mode, std::uint8_t xon,
                           std::uint8_t xoff) {
    if (handle == nullptr)
        return kInvalidHandle;
    return handle->set_flow_control(mode, xon, xoff);
}

FtStatus FT_Purge(FtHandle handle, std::uint32_t mask) {
    if (handle == nullptr)
        return kInvalidHandle;
    return handle->purge(mask);
}

FtStatus FT_Read(FtHandle handle, void* buffer, std::uint32_t length, std::uint32_t* read) {
    if (handle == nullptr)
        return kInvalidHandle;
    // A null buffer is accepted only together with a zero length.
    if (read == nullptr || (buffer == nullptr && length > 0))
        return kInvalidParameter;
    return handle->read(static_cast<std::uint8_t*>(buffer), length, read);
}

FtStatus FT_Write(FtHandle handle, const void* buffer, std::uint32_t length,
                  std::uint32_t* written) {
    if (handle == nullptr)
        return kInvalidHandle;
    if (written == nullptr || (buffer == nullptr && length > 0))
        return kInvalidParameter;
    return handle->write(static_cast<const std::uint8_t*>(buffer), length, written);
}

FtStatus FT_GetDeviceInfo(FtHandle handle, std::uint32_t* type, std::uint32_t* id,
                          char* serial_number, char* description, void*) {
    if (handle == nullptr)
        return kInvalidHandle;
    const auto& info = handle->info();
    if (type)
        *type = info.type;
    if (id)
        *id = info.id;
    if (serial_number) {
        // The stored serial number has 16 bytes and the target 64. Zeroing the target first ends
        // the text even when the serial number fills all 16; the description is copied at full
        // size and gets no added terminator.
        std::fill_n(serial_number, kDescriptionSize, '\0');
        std::copy_n(info.serial_number, kSerialNumberSize, serial_number);
    }
    if (description)
        std::copy_n(info.description, kDescriptionSize, description);
    return kOk;
}

}  // namespace daq::ftdi
