/*
 * Collects host devices in three steps (serial, D2XX, D3XX) and turns each row into JSON. Each
 * step runs inside logged_step, which records a failure in the step's span and hands the result
 * on, so the steps only return errors. list_devices calls them in a fixed order, joins the rows
 * and tolerates failed steps. from_d2xx builds a single row from an open connection instead of
 * from the enumeration. For output, to_json picks the matching tagged overload for the variant's
 * current type.
 */
#include "daq/connection/device_list.hpp"

#include "daq/connection/d2xx_connection.hpp"
#include "daq/connection/log_targets.hpp"
#include "daq/ftdi/d2xx.hpp"
#include "daq/ftdi/text.hpp"
#include "logging/log.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <tuple>

namespace daq {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Kind = ConnectionError::Kind;
using Rows = std::vector<DeviceListEntry>;

namespace {

// Ports whose device was unbound from every driver read this from driver_override.
constexpr std::string_view kNoDriverOverride = "(null)\n";

// Whether `path` exists (following links), telling absence apart from failing to look.
std::expected<fs::file_type, ConnectionError> file_type_of(const fs::path& path) {
    std::error_code error;
    auto status = fs::status(path, error);
    // Tested before the error code, because the library can set that code for a missing path too.
    // In the other order, plain absence would turn into ListFailed.
    if (status.type() == fs::file_type::not_found)
        return fs::file_type::not_found;
    if (error)
        return std::unexpected(Kind::ListFailed);
    return status.type();
}

// An entry counts as a port when its `device` resolves to a directory and driver_override, if
// there is one, does not hold the no-driver text. An entry without `device` is simply not a port,
// while a failed lookup is an error for the caller.
std::expected<bool, ConnectionError> is_serial_port(const fs::path& entry) {
    auto device = entry / "device";
    auto device_type = file_type_of(device);
    if (!device_type)
        return std::unexpected(device_type.error());
    if (*device_type != fs::file_type::directory)
        return false;
    auto override_file = device / "driver_override";
    auto override_type = file_type_of(override_file);
    if (!override_type)
        return std::unexpected(override_type.error());
    // Not every device offers an override file; without one there is nothing to rule the port out.
    if (*override_type == fs::file_type::not_found)
        return true;
    std::ifstream in(override_file, std::ios::binary);
    if (!in.is_open())
        return std::unexpected(Kind::ListFailed);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::unexpected(Kind::ListFailed);
    // The comparison covers the whole content, newline included. An empty file or a driver name
    // therefore still counts as a port.
    return content != kNoDriverOverride;
}

// Position of a chip type in the listing order: code 1 before code 0, then 2, 3, ...
std::uint32_t type_rank(std::uint32_t type) {
    if (type == 1)
        return 0;
    if (type == 0)
        return 1;
    return type;
}

// Tuples compare from left to right and false sorts before true, so unopened devices come first,
// and high-speed ones lead within each group. The id is compared by its upper, then its lower 16
// bits: 0x04036014 gives 0x0403 and 0x6014. Serial number and description only break remaining
// ties.
auto sort_key(const ftdi::DeviceInfoNode& node) {
    bool open = node.flags & ftdi::kFlagOpened;
    bool not_high_speed = !(node.flags & ftdi::kFlagHighSpeed);
    return std::make_tuple(open, not_high_speed, type_rank(node.type), node.id >> 16,
                           node.id & 0xFFFF,
                           ftdi::field_bytes(node.serial_number, ftdi::kSerialNumberSize),
                           ftdi::field_bytes(node.description, ftdi::kDescriptionSize));
}

// The create call must come first: it builds the library's internal list and reports its size, and
// the second call copies from that list into `nodes`.
std::expected<std::vector<ftdi::DeviceInfoNode>, ConnectionError> d2xx_device_info_list() {
    std::uint32_t count = 0;
    if (ftdi::FT_CreateDeviceInfoList(&count) != ftdi::kOk)
        return std::unexpected(Kind::ListFailed);
    std::vector<ftdi::DeviceInfoNode> nodes(count);
    // No devices is a success with an empty list, not a failure.
    if (count == 0)
        return nodes;
    if (ftdi::FT_GetDeviceInfoList(nodes.data(), &count) != ftdi::kOk)
        return std::unexpected(Kind::ListFailed);
    // The second call writes back how many entries it filled, so the vector is fitted to that
    // number.
    nodes.resize(count);
    return nodes;
}

// Runs one listing step in its span; a failure is logged there and leaves no rows.
template <typename Step>
std::expected<Rows, ConnectionError> logged_step(const char* name, Step step) {
    // Opened before the step runs, so that the span covers the step's whole duration.
    logging::Span span(kConnectionTarget, name);
    auto rows = step();
    if (!rows)
        span.fail(rows.error().display());
    return rows;
}

}  // namespace

// Rows keep the directory's own order, which is unspecified. The entry name becomes the port path,
// so ttyUSB0 gives /dev/ttyUSB0. One entry that cannot be examined fails the whole step and drops
// the rows gathered so far.
std::expected<Rows, ConnectionError> list_serial_devices(const fs::path& tty_root) {
    return logged_step("list_serial_devices", [&]() -> std::expected<Rows, ConnectionError> {
        std::error_code error;
        fs::directory_iterator it(tty_root, error);
        if (error)
            return std::unexpected(Kind::ListFailed);
        Rows rows;
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error)
                return std::unexpected(Kind::ListFailed);
            auto port = is_serial_port(it->path());
            if (!port)
                return std::unexpected(port.error());
            if (*port)
                rows.push_back({DeviceListEntry::Serial{"/dev/" + it->path().filename().string()}});
        }
        // A failed increment turns the iterator into the end iterator, which ends the loop before
        // the check inside it can run. Without this test a partial listing would pass as complete.
        if (error)
            return std::unexpected(Kind::ListFailed);
        return rows;
    });
}

std::expected<Rows, ConnectionError> list_d2xx_devices() {
    return logged_step("list_d2xx_devices", []() -> std::expected<Rows, ConnectionError> {
        auto nodes = d2xx_device_info_list();
        if (!nodes)
            return std::unexpected(nodes.error());
        // Sorting comes before numbering, so `index` is a position in this order and not in the
        // library's. Nodes with equal keys keep the library's order.
        std::stable_sort(nodes->begin(), nodes->end(),
                         [](const auto& a, const auto& b) { return sort_key(a) < sort_key(b); });
        Rows rows;
        // The index also advances over skipped nodes. With sorted serial numbers "A", "" and "B",
        // the rows carry the indexes 0 and 2.
        for (std::uint64_t index = 0; index < nodes->size(); ++index) {
            const auto& node = (*nodes)[index];
            auto serial = ftdi::field_bytes(node.serial_number, ftdi::kSerialNumberSize);
            if (serial.empty())
                continue;  // open somewhere, this server included
            // Probe the device; whether it opens does not change the row.
            ftdi::FtHandle probe = nullptr;
            // The std::string supplies the terminating null the library call needs, and the
            // temporary lives until that call returns. A probe that opened is closed at once, as
            // this process would otherwise keep the device open.
            if (ftdi::FT_OpenEx(std::string(serial).c_str(), ftdi::kOpenBySerialNumber, &probe) ==
                ftdi::kOk)
                ftdi::FT_Close(probe);
            rows.push_back({DeviceListEntry::D2xx{
                ftdi::field_text(node.serial_number, ftdi::kSerialNumberSize), std::nullopt, index,
                ftdi::field_text(node.description, ftdi::kDescriptionSize)}});
        }
        return rows;
    });
}

std::expected<Rows, ConnectionError> list_d3xx_devices() {
    // The D3XX library is never loaded on this platform, so it cannot enumerate.
    return logged_step("list_d3xx_devices", []() -> std::expected<Rows, ConnectionError> {
        return std::unexpected(Kind::ListFailed);
    });
}

std::expected<Rows, ConnectionError> list_devices(const fs::path& tty_root) {
    Rows rows;
    int failed = 0;
    // The unary plus turns each lambda into a plain function pointer, which gives the braced list
    // a single element type. The wrappers also give all steps the same signature.
    for (auto step : {+[](const fs::path& root) { return list_serial_devices(root); },
                      +[](const fs::path&) { return list_d2xx_devices(); },
                      +[](const fs::path&) { return list_d3xx_devices(); }}) {
        auto step_rows = step(tty_root);
        if (!step_rows) {
            ++failed;
            continue;
        }
        rows.insert(rows.end(), std::make_move_iterator(step_rows->begin()),
                    std::make_move_iterator(step_rows->end()));
    }
    // The D3XX step fails on every run, so the count is at least 1 and reaches 3 only when the
    // serial and D2XX steps fail as well. If D2XX fails and no serial port is found, the count is
    // 2 and the result is an empty list.
    if (failed == 3)
        return std::unexpected(Kind::ListFailed);
    return rows;
}

asio::awaitable<std::expected<DeviceListEntry, ConnectionError>> DeviceListEntry::from_d2xx(
    const D2xxConnection& connection) {
    // The coroutine can suspend below while `connection` is only a reference. The copy lives in
    // the coroutine frame, so the caller's object has to last only until the body starts.
    auto copy = connection;
    auto description = co_await copy.description();
    if (!description)
        co_return std::unexpected(description.error());
    // The index is a fixed 0 here, not a position in the listing.
    co_return DeviceListEntry{D2xx{copy.serial_number(), std::nullopt, 0, std::move(*description)}};
}

namespace {

// An absent number becomes JSON null, so the key stays in the object either way.
boost::json::value optional_number(const std::optional<std::uint32_t>& value) {
    if (value)
        return *value;
    return nullptr;
}

boost::json::object tagged(const DeviceListEntry::Serial& row) {
    return {{"Serial", boost::json::object{{"port", row.port}}}};
}

boost::json::object tagged(const DeviceListEntry::D2xx& row) {
    return {{"D2xx", boost::json::object{{"serial_number", row.serial_number},
                                         {"com_port", optional_number(row.com_port)},
                                         {"index", row.index},
                                         {"description", row.description}}}};
}

boost::json::object tagged(const DeviceListEntry::D3xx& row) {
    return {{"D3xx", boost::json::object{{"serial_number", row.serial_number},
                                         {"description", row.description}}}};
}

}  // namespace

// Every alternative of the variant needs its own tagged overload; adding one without it stops this
// visit from compiling.
boost::json::value to_json(const DeviceListEntry& entry) {
    return std::visit([](const auto& row) { return boost::json::value(tagged(row)); }, entry.value);
}

}  // namespace daq
