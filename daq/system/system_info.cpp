/*
 * Collects facts about the host and the current process from /proc, /sys, uname and statvfs, and
 * turns them into JSON. CPU usage is a difference between two moments: the caller takes a
 * CpuSample with sample_cpu, lets some time pass, and hands it to collect_system_info, which takes
 * the second reading itself. Sources that cannot be read leave their part of the result empty or
 * unset; an unreadable stat file of the process itself is what makes either call fail. The text
 * facts are read once and shared by later calls.
 */
#include "daq/system/system_info.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

namespace daq::system {

namespace {

// Reads until end of file instead of asking for the size first, since files under /proc report a
// size of 0. A file that cannot be opened gives nullopt, an empty one an empty string.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A newline at the end of the text adds no empty last line, and a last line without one is still
// returned.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Splits at runs of whitespace, so column padding yields no empty words.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::istringstream stream{std::string(text)};
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}

// Parses the leading digits and ignores what follows: "2048 kB" gives 2048. Text that does not
// start with a digit, leading blanks included, and numbers too large for 64 bits give 0, so
// callers split or trim first.
std::uint64_t to_u64(std::string_view text) {
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Strips quotes as well as blanks, because os-release values may be quoted: "\"Linux\"" becomes
// "Linux". A newline is not stripped.
std::string trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t\"'");
    auto last = text.find_last_not_of(" \t\"'\r");
    return first == std::string_view::npos ? "" : std::string(text.substr(first, last - first + 1));
}

// "Key<sep>value" lines of a file as a lookup: /etc/os-release, /proc/meminfo, /proc/<pid>/io.
std::map<std::string, std::string> key_values(const std::string& text, char separator) {
    std::map<std::string, std::string> values;
    for (const auto& line : lines_of(text)) {
        auto at = line.find(separator);
        // Splits at the first separator, so a value may contain it again. Lines without one are
        // skipped, and emplace keeps the first value of a repeated key.
        if (at != std::string::npos)
            values.emplace(trim(line.substr(0, at)), trim(line.substr(at + 1)));
    }
    return values;
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& values,
                                  const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional(it->second);
}

// The four text facts, which do not change while the process runs.
struct TextFacts {
    // Each fact is nullopt when its source or key is missing, which to_json later writes as null.
    std::optional<std::string> name;
    std::optional<std::string> kernel_version;
    std::optional<std::string> os_version;
    std::optional<std::string> host_name;
};

TextFacts read_text_facts() {
    TextFacts facts;
    auto os_release = read_file("/etc/os-release");
    // /etc/os-release takes precedence; the copy under /usr/lib is the fallback.
    if (!os_release)
        os_release = read_file("/usr/lib/os-release");
    if (os_release) {
        auto values = key_values(*os_release, '=');
        facts.name = lookup(values, "NAME");
        facts.os_version = lookup(values, "VERSION_ID");
    }
    utsname uts{};
    if (uname(&uts) == 0) {
        facts.kernel_version = uts.release;
        facts.host_name = uts.nodename;
    }
    return facts;
}

// The static is initialised on the first call, safely even when several threads arrive together. A
// fact missing then stays missing until the process ends.
const TextFacts& text_facts() {
    static const TextFacts facts = read_text_facts();
    return facts;
}

// Per-CPU times, in the order of /proc/stat ("cpu0", "cpu1", ...).
std::vector<std::pair<std::string, CpuTimes>> read_cpu_times() {
    std::vector<std::pair<std::string, CpuTimes>> cpus;
    auto text = read_file("/proc/stat");
    if (!text)
        return cpus;
    for (const auto& line : lines_of(*text)) {
        auto words = words_of(line);
        // Skips the "cpu" line that sums all processors, and the lines that are not about CPUs.
        // Five words are the name and the counters up to idle, which is read below without a
        // further check.
        if (words.size() < 5 || !words[0].starts_with("cpu") || words[0] == "cpu")
            continue;
        CpuTimes times;
        // user nice system idle iowait irq softirq steal (guest time is inside user)
        for (std::size_t i = 1; i < words.size() && i <= 8; ++i)
            times.total += to_u64(words[i]);
        // Waiting for I/O counts as idle; a line too short to have that column adds 0. For "cpu0
        // 100 0 50 800 50 0 0 0 100 0" the total is 1000 (the guest 100 is left out), idle is 850
        // and busy 150.
        std::uint64_t idle = to_u64(words[4]) + (words.size() > 5 ? to_u64(words[5]) : 0);
        times.busy = times.total - std::min(idle, times.total);
        cpus.emplace_back(words[0], times);
    }
    return cpus;
}

// brand, vendor id and MHz per processor number, from /proc/cpuinfo.
struct CpuDescription {
    std::string brand;
    std::string vendor_id;
    // Whole MHz, cut at the decimal point: "2400.012" becomes 2400. Stays 0 when the file names no
    // frequency.
    std::uint64_t mhz = 0;
};

std::map<std::uint64_t, CpuDescription> read_cpu_descriptions() {
    std::map<std::uint64_t, CpuDescription> descriptions;
    auto text = read_file("/proc/cpuinfo");
    if (!text)
        return descriptions;
    std::uint64_t processor = 0;
    for (const auto& line : lines_of(*text)) {
        auto at = line.find(':');
        if (at == std::string::npos)
            continue;
        auto key = trim(line.substr(0, at));
        auto value = trim(line.substr(at + 1));
        // A "processor" line opens a block, and the lines after it describe that number until the
        // next such line. Its number must therefore be stored before the other keys are handled.
        if (key == "processor")
            processor = to_u64(value);
        else if (key == "model name")
            descriptions[processor].brand = value;
        else if (key == "vendor_id")
            descriptions[processor].vendor_id = value;
        else if (key == "cpu MHz")
            descriptions[processor].mhz = to_u64(value.substr(0, value.find('.')));
    }
    return descriptions;
}

// Prefers the kernel's current scaling frequency, given in kHz, so 3400000 becomes 3400 MHz. Where
// that file is missing or holds 0, the figure from /proc/cpuinfo is used.
std::uint64_t cpu_frequency(const std::string& cpu_name, const CpuDescription& description) {
    auto khz = read_file("/sys/devices/system/cpu/" + cpu_name + "/cpufreq/scaling_cur_freq");
    if (khz && to_u64(trim(*khz)) > 0)
        return to_u64(trim(*khz)) / 1000;
    return description.mhz;
}

std::vector<CpuInfo> cpus_over(const std::vector<std::pair<std::string, CpuTimes>>& before,
                               const std::vector<std::pair<std::string, CpuTimes>>& after) {
    auto descriptions = read_cpu_descriptions();
    std::vector<CpuInfo> cpus;
    for (const auto& [name, now] : after) {
        CpuInfo cpu;
        cpu.name = name;
        // Matched by name, not by position, since a processor may go offline or come online
        // between the samples and shift the list.
        auto earlier = std::find_if(before.begin(), before.end(),
                                    [&](const auto& entry) { return entry.first == name; });
        // Usage is left unset for a CPU without an earlier sample, and when its total has not
        // grown, which also rules out a division by zero.
        if (earlier != before.end() && now.total > earlier->second.total) {
            // Both values are unsigned; the min turns a counter that went backwards into 0 instead
            // of a huge number. From 150 busy of 1000 to 200 of 1200, the result is 100 * 50 / 200
            // = 25 percent.
            double busy = static_cast<double>(now.busy - std::min(now.busy, earlier->second.busy));
            cpu.usage = static_cast<float>(std::clamp(
                100.0 * busy / static_cast<double>(now.total - earlier->second.total), 0.0, 100.0));
        }
        // Drops the "cpu" prefix, so "cpu12" looks up processor 12. read_cpu_times lets through
        // just names with that prefix, so substr(3) stays in range. A processor without a
        // description gets an empty one inserted here.
        const auto& description = descriptions[to_u64(std::string_view(name).substr(3))];
        cpu.brand = description.brand;
        cpu.vendor_id = description.vendor_id;
        cpu.frequency = cpu_frequency(name, description);
        cpus.push_back(std::move(cpu));
    }
    return cpus;
}

// This process as /proc shows it at one moment.
struct ProcessSample {
    std::string name;
    std::uint64_t cpu_ticks = 0;    // user + system
    std::uint64_t start_ticks = 0;  // after boot
};

// Reads the name and the tick counters from one read of the stat file, so they belong to the same
// moment. Fails when the file is missing or too short.
std::expected<ProcessSample, SystemError> sample_process(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    auto stat = read_file(dir + "/stat");
    if (!stat)
        return std::unexpected(SystemError{"process " + std::to_string(pid) + " not found"});
    auto open = stat->find('(');
    // The name may itself contain spaces and parentheses, so it ends at the last ')': in "42 (a)
    // b) S 1" it is "a) b". Splitting the whole line into words would shift the later fields.
    auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::unexpected(SystemError{"unreadable " + dir + "/stat"});
    // Fields after the name, counted from 3 (state): utime 14, stime 15, starttime 22.
    auto fields = words_of(std::string_view(*stat).substr(close + 1));
    // Field n sits at index n - 3, so start time, field 22, is index 19 and needs 20 entries.
    if (fields.size() < 20)
        return std::unexpected(SystemError{"unreadable " + dir + "/stat"});
    ProcessSample sample;
    sample.name = stat->substr(open + 1, close - open - 1);
    // User time plus system time, fields 14 and 15.
    sample.cpu_ticks = to_u64(fields[11]) + to_u64(fields[12]);
    sample.start_ticks = to_u64(fields[19]);
    return sample;
}

// The first number in /proc/uptime is the seconds since boot. Returns 0 when the file is
// unreadable or does not start with a number.
double up_time_seconds() {
    auto text = read_file("/proc/uptime");
    if (!text)
        return 0;
    try {
        return std::stod(*text);
    } catch (const std::exception&) {
        return 0;
    }
}

// Combines the earlier sample with the later one for CPU usage, and reads memory, disk traffic and
// run time afresh. `before` must come from the same process, or the tick difference means nothing.
ProcessInfo process_info(pid_t pid, const CpuSample& before, const ProcessSample& after,
                         std::chrono::steady_clock::time_point taken, std::size_t cpu_count) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    ProcessInfo info;
    info.name = after.name;
    if (auto statm = read_file(dir + "/statm")) {
        // The second word of statm is the resident size in pages: 500 pages of 4096 bytes make
        // 2048000 bytes.
        auto words = words_of(*statm);
        if (words.size() > 1)
            info.memory = to_u64(words[1]) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    }
    if (auto io = read_file(dir + "/io")) {
        auto values = key_values(*io, ':');
        info.disk_bytes_read = to_u64(lookup(values, "read_bytes").value_or("0"));
        info.disk_bytes_written = to_u64(lookup(values, "write_bytes").value_or("0"));
    }
    double elapsed = std::chrono::duration<double>(taken - before.taken).count();
    // Without elapsed time or a known CPU count there is nothing to divide by, so the usage is
    // left unset.
    if (elapsed > 0 && cpu_count > 0) {
        double used =
            static_cast<double>(after.cpu_ticks - std::min(after.cpu_ticks, before.process_ticks)) /
            ticks_per_second;
        // Divided by the number of CPUs, so 100 means all of them are busy. At 100 ticks per
        // second, 200 ticks in one second on 4 CPUs are 2 CPU seconds, or 50 percent.
        info.cpu_usage = static_cast<float>(
            std::clamp(100.0 * used / elapsed / static_cast<double>(cpu_count), 0.0, 100.0));
    }
    double started = static_cast<double>(after.start_ticks) / ticks_per_second;
    // Both times count from boot, so their difference is the process's age. The max keeps it at 0
    // when the uptime could not be read; converting a negative double to an unsigned integer would
    // be undefined.
    info.run_time = static_cast<std::uint64_t>(std::max(0.0, up_time_seconds() - started));
    return info;
}

// Mounts that are no storage device.
bool is_pseudo_mount(std::string_view type, std::string_view device, std::string_view mount_point) {
    static const std::set<std::string_view> kPseudo = {
        "rootfs",  "sysfs",    "proc",       "devtmpfs", "devpts",    "cgroup",     "cgroup2",
        "pstore",  "squashfs", "mqueue",     "tmpfs",    "hugetlbfs", "rpc_pipefs", "iso9660",
        "debugfs", "tracefs",  "securityfs", "configfs", "fusectl",   "bpf",        "binfmt_misc",
        "autofs",  "nsfs",     "efivarfs",   "ramfs"};
    // A mount is dropped for its type, its place or its device. /run/media is kept because
    // removable drives are commonly mounted there.
    return kPseudo.contains(type) || mount_point.starts_with("/proc") ||
           mount_point.starts_with("/sys") || device.starts_with("sunrpc") ||
           (mount_point.starts_with("/run") && !mount_point.starts_with("/run/media"));
}

// "\040" in /proc/mounts stands for a space, and so on.
std::string unescape_mount_field(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs three more characters after the backslash; a shorter tail is copied as
        // it stands.
        if (text[i] == '\\' && i + 3 < text.size()) {
            int value = 0;
            auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 4, value, 8);
            // Accepted when all three characters are octal digits: "\040" is 32, a space.
            // Otherwise the backslash is kept and the rest is copied as ordinary text.
            if (ec == std::errc() && end == text.data() + i + 4) {
                out += static_cast<char>(value);
                // Steps over the digits; the loop's own increment passes the backslash.
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::vector<DiskInfo> read_disks() {
    std::vector<DiskInfo> disks;
    auto text = read_file("/proc/mounts");
    if (!text)
        return disks;
    std::set<std::string> seen;
    for (const auto& line : lines_of(*text)) {
        auto words = words_of(line);
        if (words.size() < 3)
            continue;
        // Unescaped after the line is split: a decoded space in a path would otherwise break it
        // into two words.
        auto device = unescape_mount_field(words[0]);
        auto mount_point = unescape_mount_field(words[1]);
        // The first entry for a mount point wins and later ones are skipped. The check is on the
        // mount point, so a device mounted in two places is listed twice.
        if (is_pseudo_mount(words[2], device, mount_point) || !seen.insert(mount_point).second)
            continue;
        struct statvfs fs {};
        // Skips mounts that cannot be queried, for example for lack of permission, and file
        // systems that report no capacity.
        if (statvfs(mount_point.c_str(), &fs) != 0 || fs.f_blocks == 0)
            continue;
        // Block counts are in units of f_frsize, widened to 64 bits before multiplying. f_bavail
        // leaves out the blocks reserved for privileged users, so total minus available can exceed
        // the space in use.
        disks.push_back({device, static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize,
                         static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize});
    }
    return disks;
}

std::map<std::string, NetworkInfo> read_networks() {
    std::map<std::string, NetworkInfo> networks;
    auto text = read_file("/proc/net/dev");
    if (!text)
        return networks;
    for (const auto& line : lines_of(*text)) {
        // The two heading lines have no colon, which is how they are passed over.
        auto at = line.find(':');
        if (at == std::string::npos)
            continue;
        // receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes ...
        auto words = words_of(std::string_view(line).substr(at + 1));
        // Eight receive columns come first, so the transmitted bytes are word 8 and nine words are
        // needed.
        if (words.size() < 9)
            continue;
        networks[trim(line.substr(0, at))] = {to_u64(words[0]), to_u64(words[8])};
    }
    return networks;
}

// Leaves `info` untouched when /proc/meminfo cannot be read; a key missing from it counts as 0.
void read_memory(SystemInfo& info) {
    auto text = read_file("/proc/meminfo");
    if (!text)
        return;
    auto values = key_values(*text, ':');
    auto bytes = [&](const std::string& key) {
        // to_u64 stops at the unit: "16384 kB" gives 16384 * 1024 = 16777216 bytes.
        return to_u64(lookup(values, key).value_or("0")) * 1024;  // given in kB
    };
    info.total_memory = bytes("MemTotal");
    // Uses MemAvailable rather than MemFree, so cache the kernel can reclaim does not count as
    // used. The total must be set first, and the min keeps the unsigned subtraction from wrapping.
    info.used_memory = info.total_memory - std::min(info.total_memory, bytes("MemAvailable"));
    info.total_swap = bytes("SwapTotal");
    info.used_swap = info.total_swap - std::min(info.total_swap, bytes("SwapFree"));
}

// Keeps the key in the JSON with the value null when a fact is missing, so readers see the same
// set of keys either way.
template <class T>
boost::json::value nullable(const std::optional<T>& value) {
    return value ? boost::json::value(*value) : boost::json::value(nullptr);
}

}  // namespace

// An unreadable /proc/stat gives an empty CPU list, not an error; the later call then finds no
// earlier entry to compare with.
std::expected<CpuSample, SystemError> sample_cpu() {
    CpuSample sample;
    sample.cpus = read_cpu_times();
    auto process = sample_process(getpid());
    if (!process)
        return std::unexpected(process.error());
    sample.process_ticks = process->cpu_ticks;
    // Taken right after the counters are read, because the process's usage is divided by the time
    // between the two stamps.
    sample.taken = std::chrono::steady_clock::now();
    return sample;
}

std::expected<SystemInfo, SystemError> collect_system_info(const CpuSample& before) {
    const pid_t pid = getpid();
    // The second readings and their time stamp come before the slower work below, so that querying
    // disks and files does not stretch the measured interval.
    auto cpu_after = read_cpu_times();
    auto process_after = sample_process(pid);
    if (!process_after)
        return std::unexpected(process_after.error());
    const auto taken = std::chrono::steady_clock::now();

    SystemInfo info;
    const auto& facts = text_facts();
    info.name = facts.name;
    info.kernel_version = facts.kernel_version;
    info.os_version = facts.os_version;
    info.host_name = facts.host_name;
    info.cpus = cpus_over(before.cpus, cpu_after);
    info.disks = read_disks();
    info.networks = read_networks();
    read_memory(info);
    info.up_time = static_cast<std::uint64_t>(up_time_seconds());
    // Needs info.cpus already filled, since its size is the CPU count the process's usage is
    // divided by.
    info.process = process_info(pid, before, *process_after, taken, info.cpus.size());
    return info;
}

// Disks and CPUs become arrays in the order they were collected.
boost::json::value to_json(const SystemInfo& info) {
    boost::json::array disks;
    for (const auto& disk : info.disks)
        disks.push_back(boost::json::object{{"name", disk.name},
                                            {"total_space", disk.total_space},
                                            {"available_space", disk.available_space}});
    boost::json::array cpus;
    for (const auto& cpu : info.cpus)
        cpus.push_back(boost::json::object{{"name", cpu.name},
                                           {"brand", cpu.brand},
                                           {"vendor_id", cpu.vendor_id},
                                           {"usage", cpu.usage},
                                           {"frequency", cpu.frequency}});
    // An object keyed by interface name, which the map already keeps unique.
    boost::json::object networks;
    for (const auto& [name, network] : info.networks)
        networks[name] = boost::json::object{{"total_received", network.total_received},
                                             {"total_transmitted", network.total_transmitted}};
    const auto& process = info.process;
    boost::json::object object;
    object["name"] = nullable(info.name);
    object["kernel_version"] = nullable(info.kernel_version);
    object["os_version"] = nullable(info.os_version);
    object["host_name"] = nullable(info.host_name);
    object["disks"] = std::move(disks);
    object["cpus"] = std::move(cpus);
    object["total_memory"] = info.total_memory;
    object["used_memory"] = info.used_memory;
    object["total_swap"] = info.total_swap;
    object["used_swap"] = info.used_swap;
    object["networks"] = std::move(networks);
    object["process"] = boost::json::object{{"name", process.name},
                                            {"memory", process.memory},
                                            {"cpu_usage", process.cpu_usage},
                                            {"disk_bytes_written", process.disk_bytes_written},
                                            {"disk_bytes_read", process.disk_bytes_read},
                                            {"run_time", process.run_time}};
    object["up_time"] = info.up_time;
    return object;
}

}  // namespace daq::system
