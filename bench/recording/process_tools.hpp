// Small pieces the recording benchmark's programs share: pinning to a core or a list of cores,
// the processor time used, socket addresses from text, command-line options and blocks aligned
// for direct I/O.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace recording {

// Runs the calling process (and the threads it starts later) on core `cpu` only; a negative
// number leaves it unpinned.
inline void pin_to_cpu(int cpu) {
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        std::perror("sched_setaffinity");
        std::exit(2);
    }
}

// Runs the calling process (and the threads it starts later) on the cores of `list`, as taskset
// writes them ("1", "2-5", "2,4-5"); an empty list or "-1" leaves it unpinned.
inline void pin_to_cpus(const std::string& list) {
    if (list.empty() || list == "-1")
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t at = 0; at < list.size();) {
        char* end = nullptr;
        const long first = std::strtol(list.c_str() + at, &end, 10);
        long last = first;
        if (*end == '-')
            last = std::strtol(end + 1, &end, 10);
        if (first < 0 || last < first || last >= CPU_SETSIZE || (*end != ',' && *end != '\0')) {
            std::fprintf(stderr, "not a list of cores: %s\n", list.c_str());
            std::exit(2);
        }
        for (long cpu = first; cpu <= last; ++cpu)
            CPU_SET(static_cast<int>(cpu), &set);
        at = static_cast<std::size_t>(end - list.c_str()) + (*end == ',');
    }
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        std::perror("sched_setaffinity");
        std::exit(2);
    }
}

// Memory for direct I/O: O_DIRECT wants buffers, sizes and file offsets aligned to the device's
// logical block, which 4096 bytes covers on every disk in use.
constexpr std::size_t kDirectAlignment = 4096;

struct FreeAligned {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using AlignedBytes = std::unique_ptr<std::uint8_t[], FreeAligned>;

// `size` bytes (rounded up to the alignment) at an address aligned for direct I/O.
inline AlignedBytes aligned_bytes(std::size_t size) {
    const std::size_t rounded = (size + kDirectAlignment - 1) / kDirectAlignment * kDirectAlignment;
    auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kDirectAlignment, rounded));
    if (!p) {
        std::perror("aligned_alloc");
        std::exit(2);
    }
    return AlignedBytes(p);
}

// User plus system processor time of the whole process so far, in seconds.
inline double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// An IPv4 address from an IP literal and a port.
inline std::optional<sockaddr_in> ipv4_address(const std::string& host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return std::nullopt;
    return address;
}

// The value after `--name` in argv, or `fallback`.
inline std::string option(int argc, char** argv, std::string_view name, std::string fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name)
            return argv[i + 1];
    return fallback;
}

// Whether `--name` is among the arguments.
inline bool flag(int argc, char** argv, std::string_view name) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] == name)
            return true;
    return false;
}

[[noreturn]] inline void fail(const char* what) {
    std::perror(what);
    std::exit(2);
}

}  // namespace recording
