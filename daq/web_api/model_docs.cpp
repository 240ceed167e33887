// What every model of the API says about itself in the API document: one definition per model,
// members in the order the model reads or writes them.
#include "daq/web_api/model_docs.hpp"

#include "daq/web_api/connection_models.hpp"
#include "daq/web_api/models.hpp"

namespace daq::web_api {

namespace {

using namespace schema;

// With the empty default, object_of() and query_parameters() leave the description key out:
// `total_swap`, for one, carries its schema alone.
MemberDoc required(std::string name, boost::json::object schema, std::string description = "") {
    return {std::move(name), std::move(schema), true, std::move(description)};
}

MemberDoc optional(std::string name, boost::json::object schema, std::string description = "") {
    return {std::move(name), std::move(schema), false, std::move(description)};
}

MemberDoc acquisition_member() {
    return required("acquisition", text(), "Name of the acquisition.");
}

// Gives a new vector on each call, so a caller may move the members out, as the
// AcquisitionShowParams doc does. Both models that use it get the same five flags in the same
// order, and a flag added here appears in both.
std::vector<MemberDoc> detail_flags() {
    return {optional("path", flag(), "Whether to include the acquisition path"),
            optional("metadata", flag(), "Whether to include the acquisition metadata"),
            optional("len", flag(), "Whether to include the acquisition length"),
            optional("chunk_count", flag(), "Whether to include the acquisition chunk count"),
            optional("total_size", flag(), "Whether to include the acquisition total size")};
}

// These strings are built when the program starts, while the docs below are built on first call. A
// doc() called from a static initializer of another source file could run before them and would
// read strings that do not exist yet.
const std::string kBaudRate = "The baud rate. If provided, this will adjust the baud rate.";
const std::string kRtsCts =
    "Whether RTS/CTS flow control is enabled. If provided, this will enable/disable\nRTS/CTS "
    "flow control. On when the value is 1, off for any other value.";
const std::string kTimeouts =
    "Timeout for I/O operations. If provided, this will adjust the timeout.";
const std::string kSerialNumber =
    "The serial number. If specified, this will close and reopen the connection.";
// A std::string and not a literal, because it is joined with + to string literals, and two
// literals cannot be added.
const std::string kSocketForm = "\n\nMust be of the form {HOST}:{PORT}.";

// Unlike component() this takes a shape. A caller that gives one passes no members, since schema()
// would ignore them; without one the optional stays empty and the members make the object.
ModelDoc described(std::string name, std::string description, std::vector<MemberDoc> members,
                   std::optional<boost::json::object> shape = {}) {
    ModelDoc doc;
    doc.name = std::move(name);
    doc.description = std::move(description);
    doc.members = std::move(members);
    doc.shape = std::move(shape);
    return doc;
}

// A union written externally tagged: one member naming the variant.
boost::json::object tagged(const std::string& tag, std::string description,
                           const std::vector<MemberDoc>& members) {
    // The variant's own object sits under its tag as the one required member: tag `Serial` with
    // member `port` describes {"Serial": {"port": "..."}}. A reader tells the variants of a union
    // apart by that key.
    auto result = object_of({required(tag, object_of(members))});
    result["description"] = std::move(description);
    return result;
}

}  // namespace

// Shared request and response models.

const ModelDoc& AcquisitionName::doc() {
    // The function-local static is built once, by the first caller, and concurrent first calls
    // wait for it. The reference stays valid until the program's statics are destroyed, which lets
    // other models keep pointers to it. The other docs here follow the same pattern.
    static const ModelDoc doc =
        described("AcquisitionName", "", {required("name", text(), "Name of an acquisition")});
    return doc;
}

const ModelDoc& AcquisitionShowParams::doc() {
    static const ModelDoc doc = [] {
        std::vector<MemberDoc> members{required("name", text(), "Name of an acquisition")};
        // The temporary vector lives until the loop ends, so its members can be moved out. Inside
        // the loop `flag` hides the schema function flag(), which the statement after it needs
        // again. The result is `name`, the five flags and then `record`: seven members, in that
        // order.
        for (auto& flag : detail_flags())
            members.push_back(std::move(flag));
        // `record` is added here and not in detail_flags(), so AcquisitionShowAllParams does not
        // offer it.
        members.push_back(optional("record", flag(),
                                   "Whether to include the acquisition's record (record.json: "
                                   "what was recorded, with what, and what was dropped)"));
        return described("AcquisitionShowParams", "", std::move(members));
    }();
    return doc;
}

const ModelDoc& AcquisitionShowAllParams::doc() {
    static const ModelDoc doc = described("AcquisitionShowAllParams", "", detail_flags());
    return doc;
}

const ModelDoc& OutputAcquisition::doc() {
    // The name may be left out as well as be null: optional() keeps it off the required list, and
    // nullable() lets null stand for no target.
    static const ModelDoc doc =
        described("OutputAcquisition", "Schema/parameter model representing a target acquisition.",
                  {optional("name", nullable(text()),
                            "Name of the acquisition. If `None`, then there is no target.")});
    return doc;
}

const ModelDoc& EventLocator::doc() {
    static const ModelDoc doc = described(
        "EventLocator", "",
        {acquisition_member(),
         required("index", unsigned_int(64), "Index of the event within the acquisition.")});
    return doc;
}

const ModelDoc& MiscDataLocator::doc() {
    static const ModelDoc doc =
        described("MiscDataLocator", "",
                  {acquisition_member(), required("type", text(), "Name of the misc data type")});
    return doc;
}

const ModelDoc& AcquisitionMoveRequest::doc() {
    static const ModelDoc doc =
        described("AcquisitionMoveRequest", "",
                  {required("source_name", text(), "Name of the source acquisition"),
                   required("dest_name", text(), "Name of the destination acquisition")});
    return doc;
}

const ModelDoc& AcquisitionMetadata::doc() {
    static const ModelDoc doc =
        described("AcquisitionMetadata", "Schema for acquisition metadata.",
                  {required("metadata", text(),
                            "Metadata for an acquisition, expected to be YAML-encoded.")});
    return doc;
}

const ModelDoc& DataFormatConfig::doc() {
    static const ModelDoc doc =
        described("DataFormatConfig", "",
                  {required("model", text(), "Board model"),
                   required("events", text(), "Hex-encoded stop word for events."),
                   required("answers", text(), "Hex-encoded stop word for answers.")});
    return doc;
}

const ModelDoc& DataPackages::doc() {
    static const ModelDoc doc = described(
        "DataPackages",
        "Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events.",
        {required("packages", array_of(text()), "Hex-encoded data packages")});
    return doc;
}

const ModelDoc& DataPackages::query_doc() {
    // The query form has an empty name because it is no component. Its one member is optional
    // where the body's is required: the packages may come in the body instead, and then the query
    // has no such key.
    static const ModelDoc doc =
        described("", "",
                  {optional("packages", array_of(text()),
                            "Hex-encoded data packages, one `packages` key each "
                            "(`?packages=AD05FFFF&packages=AD06FFFF`). Clients that can send a "
                            "body with GET may send the JSON body `DataPackages` "
                            "(`{\"packages\": [\"AD05FFFF\"]}`) instead, with the same "
                            "answers; not both.")});
    return doc;
}

const ModelDoc& AcquisitionDetails::doc() {
    // Two ways of being absent are described. The first five members are required and nullable, so
    // their keys are there with null when not asked for; `record` is optional and nullable, so a
    // missing key means it was not asked for and null means that the acquisition has none. Its
    // bare object type leaves the record's contents open.
    static const ModelDoc doc = described(
        "AcquisitionDetails", "Schema for information regarding an acquisition.",
        {required("path", nullable(text()), "Path of the acquisition directory, if requested."),
         required("metadata", nullable(text()), "Metadata file as text, if requested."),
         required("len", nullable(unsigned_int(64)), "Number of events, if requested."),
         required("chunk_count", nullable(unsigned_int(64)),
                  "Number of chunk files, if requested."),
         required("total_size", nullable(unsigned_int(64)), "Size in bytes, if requested."),
         optional("record", nullable(boost::json::object{{"type", "object"}}),
                  "Only with record=true on /acq/show: the acquisition's record, or null for "
                  "an acquisition without one.")});
    return doc;
}

const ModelDoc& AllAcquisitionDetails::doc() {
    // The object's keys are acquisition names, which no fixed member list can hold, so a map of
    // references to AcquisitionDetails is given as the shape.
    static const ModelDoc doc =
        described("AllAcquisitionDetails", "Schema for information about all acquisitions.", {},
                  map_of(ref(AcquisitionDetails::doc())));
    return doc;
}

const ModelDoc& AcquisitionList::doc() {
    static const ModelDoc doc = described(
        "AcquisitionList", "Schema for listing acquisition names.",
        {required("acquisitions", array_of(text()),
                  "Names of available acquisitions in the root directory of the server.")});
    return doc;
}

// Connection models.

const ModelDoc& UdpConnectionAddress::doc() {
    static const ModelDoc doc =
        described("UdpConnectionAddress", "",
                  {required("board", text(),
                            "Socket address which the board receives data on." + kSocketForm),
                   required("receiver", text(),
                            "Socket address which the board sends data to." + kSocketForm)});
    return doc;
}

const ModelDoc& SerialConfiguration::doc() {
    // Each key is optional, so a request can change one setting and leave out the others.
    // `rts_cts` is a number of 8 bits here, 0 to 255 with 1 as on, while
    // serial_connection_info_doc() describes it as a boolean.
    static const ModelDoc doc = described(
        "SerialConfiguration", "",
        {optional("port", text(),
                  "The serial port. If specified, this will close and reopen the connection."),
         optional("baud_rate", unsigned_int(32), kBaudRate),
         optional("rts_cts", unsigned_int(8), kRtsCts),
         optional("timeout_ms", unsigned_int(64),
                  "Timeout in milliseconds for I/O operations. If provided, this will adjust\nthe "
                  "timeout.")});
    return doc;
}

const ModelDoc& D2xxTimeouts::doc() {
    // Both members are required where the timeouts travel as an object. When they are spread into
    // a query, query_parameters() marks its copies as optional and adds that they go together, so
    // this model stays as it is.
    static const ModelDoc doc = described(
        "D2xxTimeouts", "Schema/parameter model for timeouts for a D2XX connection.",
        {required("read_timeout_ms", unsigned_int(64), "The read timeout in milliseconds."),
         required("write_timeout_ms", unsigned_int(64), "The write timeout in milliseconds.")});
    return doc;
}

namespace {
MemberDoc timeouts_member() {
    // Carries two forms of the same setting. The schema, a reference or null, serves where the
    // model is shown as an object; the pointer makes query_parameters() list `read_timeout_ms` and
    // `write_timeout_ms` in place of `timeouts`. The pointer may be kept because doc() returns a
    // static object.
    MemberDoc member = optional("timeouts", nullable(ref(D2xxTimeouts::doc())), kTimeouts);
    member.spread_in_query = &D2xxTimeouts::doc();
    return member;
}
}  // namespace

const ModelDoc& D2xxConfiguration::doc() {
    // As query parameters these four members become five: `serial_number`, `baud_rate`, `rts_cts`,
    // `read_timeout_ms` and `write_timeout_ms`.
    static const ModelDoc doc =
        described("D2xxConfiguration", "Parameter model for configuring D2XX connections.",
                  {optional("serial_number", text(), kSerialNumber),
                   optional("baud_rate", unsigned_int(32), kBaudRate),
                   optional("rts_cts", unsigned_int(8), kRtsCts), timeouts_member()});
    return doc;
}

const ModelDoc& D3xxConfiguration::doc() {
    // D3XX shares the D2xxTimeouts model, so a change to its members shows up in both
    // configurations.
    static const ModelDoc doc =
        described("D3xxConfiguration", "Parameter model for configuring D3XX connections.",
                  {optional("serial_number", text(), kSerialNumber), timeouts_member()});
    return doc;
}

const ModelDoc& DeviceList::doc() {
    // Building this doc builds the entry's doc on the way. Such nesting has to stay free of
    // cycles: a function that reached its own static again while still building it would have
    // undefined behaviour.
    static const ModelDoc doc =
        described("DeviceList", "Schema for listing available devices.",
                  {required("devices", array_of(ref(device_list_entry_doc())),
                            "Vector of available devices.")});
    return doc;
}

const ModelDoc& ConnectionInfoResponse::doc() {
    // The three keys are there with or without a connection; without one the last two are null.
    // nullable() turns the reference into an `anyOf`, so object_of() puts the description beside
    // it and does no wrapping.
    static const ModelDoc doc = described(
        "ConnectionInfoResponse", "Schema representing information about the current connection.",
        {required("connected", flag(), "Indicates whether or not there is an open connection."),
         required("connection_type", nullable(text()),
                  "Indicates the type of connection, if one exists.\n\nOne of `udp`, `serial`, "
                  "`d2xx` or `d3xx`."),
         required("connection_info", nullable(ref(connection_info_doc())),
                  "Details of the connection, if one exists.")});
    return doc;
}

const ModelDoc& udp_connection_info_doc() {
    static const ModelDoc doc = described(
        "UdpConnectionInfo", "Holds information about a UDP connection.",
        {required("board_ip", text(), "The IP address of the board."),
         required("board_port", unsigned_int(16), "The port used for communication."),
         required("receiver_ip", text(), "The IP address which the board sends data to."),
         required("receiver_port", unsigned_int(16), "The port which the board sends data to.")});
    return doc;
}

const ModelDoc& serial_connection_info_doc() {
    static const ModelDoc doc =
        described("SerialConnectionInfo", "Holds information about a serial connection.",
                  {required("port", text(), "The serial port."),
                   required("baud_rate", unsigned_int(32), "Baud rate of the connection."),
                   required("rts_cts", flag(), "Whether flow control is set to RTS/CTS.")});
    return doc;
}

const ModelDoc& d2xx_connection_info_doc() {
    static const ModelDoc doc = described(
        "D2xxConnectionInfo", "Holds information about a D2XX connection.",
        {required("serial_number", text(), "Serial number of the device."),
         required("com_port", nullable(unsigned_int(32)), "Corresponding COM port if available."),
         required("baud_rate", unsigned_int(32), "Baud rate of the connection"),
         required("rts_cts", flag(), "Whether flow control is set to RTS/CTS.")});
    return doc;
}

const ModelDoc& connection_info_doc() {
    static const ModelDoc doc = [] {
        // The D3XX object is written in place, as it is no component of its own, and takes its
        // description by hand because object_of() sets none on the object itself.
        auto d3xx = object_of({required("serial_number", text(), "Serial number of the device."),
                               required("description", text(), "Description of the device.")});
        d3xx["description"] = "Holds information about a D3XX connection.";
        // The choices carry no tag, unlike those of device_list_entry_doc(); the `connection_type`
        // beside this value in ConnectionInfoResponse names the kind.
        boost::json::array choices{ref(udp_connection_info_doc()),
                                   ref(serial_connection_info_doc()),
                                   ref(d2xx_connection_info_doc()), std::move(d3xx)};
        return described("ConnectionInfo",
                         "Wrapper enum containing information about a connection.", {},
                         boost::json::object{{"oneOf", std::move(choices)}});
    }();
    return doc;
}

const ModelDoc& device_list_entry_doc() {
    static const ModelDoc doc = [] {
        boost::json::array choices{
            tagged("Serial", "Represents a serial device.", {required("port", text())}),
            tagged("D2xx", "Represents a D2XX device.",
                   {required("serial_number", text()),
                    required("com_port", nullable(unsigned_int(32))),
                    required("index", unsigned_int(64)), required("description", text())}),
            tagged("D3xx", "Represents a D3XX device.",
                   {required("serial_number", text()), required("description", text())})};
        return described("DeviceListEntry", "One device the host can see.", {},
                         boost::json::object{{"oneOf", std::move(choices)}});
    }();
    return doc;
}

namespace {
boost::json::object host_description() {
    // Built from the inside out: each part is a local schema that is moved into the host's object
    // and not used afterwards. The parts are inline objects, so they have no component names that
    // another model could refer to.
    auto disk = object_of({required("name", text()), required("total_space", unsigned_int(64)),
                           required("available_space", unsigned_int(64))});
    auto cpu = object_of({required("name", text()), required("brand", text()),
                          required("vendor_id", text()),
                          required("usage", floating(), "Percent of this CPU, 0 to 100."),
                          required("frequency", unsigned_int(64), "MHz")});
    auto network = object_of({required("total_received", unsigned_int(64)),
                              required("total_transmitted", unsigned_int(64))});
    // `cpu_usage` is relative to the whole machine while a CPU's `usage` is relative to that CPU:
    // a process filling one of four CPUs shows about 25 here and 100 there.
    auto process = object_of(
        {required("name", text()), required("memory", unsigned_int(64), "Resident bytes."),
         required("cpu_usage", floating(), "Percent of the whole machine, 0 to 100."),
         required("disk_bytes_written", unsigned_int(64)),
         required("disk_bytes_read", unsigned_int(64)),
         required("run_time", unsigned_int(64), "Seconds.")});
    auto host = object_of(
        {required("name", nullable(text()), "Operating system name."),
         required("kernel_version", nullable(text())), required("os_version", nullable(text())),
         required("host_name", nullable(text())), required("disks", array_of(std::move(disk))),
         required("cpus", array_of(std::move(cpu))), required("total_memory", unsigned_int(64)),
         required("used_memory", unsigned_int(64)), required("total_swap", unsigned_int(64)),
         required("used_swap", unsigned_int(64)),
         required("networks", map_of(std::move(network)), "By interface name."),
         required("process", std::move(process)),
         required("up_time", unsigned_int(64), "Seconds since boot.")});
    host["description"] = "The host and this process.";
    return host;
}
}  // namespace

const ModelDoc& system_info_doc() {
    static const ModelDoc doc =
        described("SystemInfo", "Struct holding debug information about the server.",
                  {required("system", host_description()),
                   required("disk_usage", unsigned_int(64),
                            "The total disk usage in bytes.\n\nThis is the sum of the size of all "
                            "acquisitions"),
                   required("working_dir", text(), "The working directory of the server.")});
    return doc;
}

const ModelDoc& misc_data_bytes_doc() {
    static const ModelDoc doc = [] {
        // The shape describes raw bytes, and the media type has to be set as well, since a
        // ModelDoc says application/json by default. The name is empty because such a body is no
        // component.
        ModelDoc bytes = described("", "Raw misc data", {}, binary());
        bytes.media_type = "application/octet-stream";
        return bytes;
    }();
    return doc;
}

}  // namespace daq::web_api
