// The FTDI D2XX calls the server makes, as our own small layer. Every call returns a status:
// 0 is success, anything else a failure that callers reduce to their own error kinds.
// The calls go to the installed backend: libftdi for real devices by default, or a fake device
// table in tests (see backend.hpp).
// Thread-safe: calls on different handles may run at once; one handle is used by one thread at a
// time (the connection's device mutex guarantees that).
#pragma once

#include <cstdint>

namespace daq::ftdi {

using FtStatus = std::uint32_t;

inline constexpr FtStatus kOk = 0;
inline constexpr FtStatus kInvalidHandle = 1;
inline constexpr FtStatus kDeviceNotFound = 2;
inline constexpr FtStatus kDeviceNotOpened = 3;
inline constexpr FtStatus kIoError = 4;
inline constexpr FtStatus kInsufficientResources = 5;
inline constexpr FtStatus kInvalidParameter = 6;
inline constexpr FtStatus kInvalidBaudRate = 7;
inline constexpr FtStatus kOtherError = 18;

// FT_OpenEx: how the argument names the device.
inline constexpr std::uint32_t kOpenBySerialNumber = 1;

// DeviceInfoNode::flags bits.
inline constexpr std::uint32_t kFlagOpened = 1u << 0;     // opened by some process
inline constexpr std::uint32_t kFlagHighSpeed = 1u << 1;  // USB high-speed device

// FT_SetDataCharacteristics arguments.
inline constexpr std::uint8_t kBits8 = 8;
inline constexpr std::uint8_t kStopBits1 = 0;
inline constexpr std::uint8_t kParityNone = 0;

// FT_SetFlowControl modes.
inline constexpr std::uint16_t kFlowNone = 0x0000;
inline constexpr std::uint16_t kFlowRtsCts = 0x0100;

// FT_Purge masks.
inline constexpr std::uint32_t kPurgeRx = 1;
inline constexpr std::uint32_t kPurgeTx = 2;

inline constexpr int kSerialNumberSize = 16;
inline constexpr int kDescriptionSize = 64;

// One device as enumerated; texts are NUL-terminated unless they fill their array.
struct DeviceInfoNode {
    std::uint32_t flags = 0;
    std::uint32_t type = 0;  // chip type code
    std::uint32_t id = 0;    // vendor id << 16 | product id
    std::uint32_t loc_id = 0;
    char serial_number[kSerialNumberSize] = {};
    char description[kDescriptionSize] = {};
};

class Device;
using FtHandle = Device*;

// Takes a snapshot of the attached devices and reports how many there are.
FtStatus FT_CreateDeviceInfoList(std::uint32_t* count);
// Copies the snapshot into `nodes`; `*count` is the array's capacity in, the entries written out.
FtStatus FT_GetDeviceInfoList(DeviceInfoNode* nodes, std::uint32_t* count);
FtStatus FT_OpenEx(const char* serial_number, std::uint32_t open_by, FtHandle* handle);
FtStatus FT_Close(FtHandle handle);
FtStatus FT_SetDataCharacteristics(FtHandle handle, std::uint8_t word_length,
                                   std::uint8_t stop_bits, std::uint8_t parity);
FtStatus FT_SetBaudRate(FtHandle handle, std::uint32_t baud_rate);
FtStatus FT_SetTimeouts(FtHandle handle, std::uint32_t read_ms, std::uint32_t write_ms);
FtStatus FT_SetFlowControl(FtHandle handle, std::uint16_t mode, std::uint8_t xon,
                           std::uint8_t xoff);
FtStatus FT_Purge(FtHandle handle, std::uint32_t mask);
FtStatus FT_Read(FtHandle handle, void* buffer, std::uint32_t length, std::uint32_t* read);
FtStatus FT_Write(FtHandle handle, const void* buffer, std::uint32_t length,
                  std::uint32_t* written);
// `serial_number` and `description` point at arrays of kDescriptionSize bytes.
FtStatus FT_GetDeviceInfo(FtHandle handle, std::uint32_t* type, std::uint32_t* id,
                          char* serial_number, char* description, void* reserved);

}  // namespace daq::ftdi
