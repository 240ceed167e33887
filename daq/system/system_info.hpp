// Figures of the host and of this process for the debug information: operating system, CPUs
// (usage sampled over an interval), memory, swap, disks, network interfaces, up time and this
// process's memory, CPU and disk use. Read from /proc, /sys and statvfs.
#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace daq::system {

struct DiskInfo {
    std::string name;  // the mounted device, e.g. "/dev/sda1"
    std::uint64_t total_space = 0;
    std::uint64_t available_space = 0;
};

struct CpuInfo {
    std::string name;  // "cpu0", "cpu1", ...
    std::string brand;
    std::string vendor_id;
    float usage = 0;              // percent of this CPU over the sampling interval, 0 to 100
    std::uint64_t frequency = 0;  // MHz
};

struct NetworkInfo {
    std::uint64_t total_received = 0;  // bytes since the interface came up
    std::uint64_t total_transmitted = 0;
};

struct ProcessInfo {
    std::string name;
    std::uint64_t memory = 0;  // resident bytes
    float cpu_usage = 0;       // percent of the whole machine, 0 to 100
    std::uint64_t disk_bytes_written = 0;
    std::uint64_t disk_bytes_read = 0;
    std::uint64_t run_time = 0;  // seconds
};

struct SystemInfo {
    std::optional<std::string> name;  // operating system, e.g. "Debian GNU/Linux"
    std::optional<std::string> kernel_version;
    std::optional<std::string> os_version;
    std::optional<std::string> host_name;
    std::vector<DiskInfo> disks;
    std::vector<CpuInfo> cpus;
    std::uint64_t total_memory = 0;
    std::uint64_t used_memory = 0;
    std::uint64_t total_swap = 0;
    std::uint64_t used_swap = 0;
    std::map<std::string, NetworkInfo> networks;  // by interface name
    ProcessInfo process;
    std::uint64_t up_time = 0;  // seconds since boot
};

struct [[nodiscard]] SystemError {
    std::string what;  // which figure could not be read
};

// Busy and total jiffies of one CPU.
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};

// The CPU times that CPU percentages are measured from: of each CPU and of this process. Read
// from /proc, which lives in memory: taking one touches no disk.
struct CpuSample {
    std::vector<std::pair<std::string, CpuTimes>> cpus;  // "cpu0", "cpu1", ... as /proc/stat
    std::uint64_t process_ticks = 0;                     // this process's user + system time
    std::chrono::steady_clock::time_point taken;
};

// Fails only when this process's own figures cannot be read.
std::expected<CpuSample, SystemError> sample_cpu();

// Measures everything, with CPU percentages (of each CPU and of this process) over the time
// since `before`. The caller waits between the two as it likes, holding no thread for it.
// Fails only when this process's own figures cannot be read.
std::expected<SystemInfo, SystemError> collect_system_info(const CpuSample& before);

boost::json::value to_json(const SystemInfo& info);

}  // namespace daq::system
