// The route table of the API, in the order the router and the API document list it.
#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "daq/web_api/acquisition_endpoints.hpp"
#include "daq/web_api/board_endpoints.hpp"
#include "daq/web_api/config_endpoints.hpp"
#include "daq/web_api/connection_endpoints.hpp"
#include "daq/web_api/connection_models.hpp"
#include "daq/web_api/documentation_endpoints.hpp"
#include "daq/web_api/json_text.hpp"
#include "daq/web_api/metrics_endpoints.hpp"
#include "daq/web_api/metrics_models.hpp"
#include "daq/web_api/model_docs.hpp"
#include "daq/web_api/models.hpp"
#include "daq/web_api/monitor_endpoints.hpp"
#include "daq/web_api/monitor_models.hpp"
#include "daq/web_api/openapi_document.hpp"
#include "daq/web_api/responses.hpp"
#include "daq/web_api/route.hpp"
#include "daq/web_api/server_endpoints.hpp"

namespace daq::web_api {

namespace {

using http::verb;

// Takes the documentation before the handler, so that a row of the tables below ends with the
// function it calls. The braces given for doc fill RouteDoc by position: operation name, group,
// summary, longer description, description of the query, description of the body, possible
// answers. A nullptr means there is none, and it fits the query place as well as the body place,
// so count the positions when adding a row.
Route route(verb method, std::string path, RouteDoc doc, Handler handler) {
    // Route is filled by position too, but with the handler ahead of the documentation. The
    // arguments arrive by value and are moved on, so the strings and answer lists are not copied
    // here. No role is passed, so a route made this way has the one Route supplies by default, and
    // Router::handle compares that with open before it asks for authorization.
    return Route{method, std::move(path), std::move(handler), std::move(doc)};
}

// Builds a fresh vector on each call, like the other group functions below, and keeps nothing
// between calls. The group name "config" in the documentation has no part in routing: the router
// looks at path and method alone, so the rows can be regrouped for readers without changing what a
// request reaches.
std::vector<Route> config_routes() {
    // The rows hold addresses of what the doc functions return, not copies, so those descriptions
    // must outlive the table and everything built from it. A doc function used this way has to
    // return a reference, since the address of a temporary cannot be taken. The list itself is
    // copied into the vector, as with any initializer list, so Route and its handler must stay
    // copyable.
    return {
        route(verb::put, "/server/data-format",
              {"set_packager_configuration",
               "config",
               "Set the stop words used to separate events and answers from the data stream.",
               "Setting the stop words will also (re)start the packager.",
               &DataFormatConfig::doc(),
               nullptr,
               {{200, "Set stop words successfully", nullptr},
                {400, "Stop words were not valid hex", nullptr}}},
              set_packager_configuration),
        route(verb::put, "/server/shutdown",
              {"shutdown",
               "config",
               "Shut down the server.",
               "",
               nullptr,
               nullptr,
               {{200, "Workers stopped; the service answers until it is ended", nullptr}}},
              shutdown),
        route(verb::get, "/server/debug-info",
              {"debug_info",
               "config",
               "Get debug information",
               "",
               nullptr,
               nullptr,
               {{200, "Successfully retrieved system info", &system_info_doc()},
                {500, "Failed to retrieve system info", nullptr}}},
              debug_info),
        route(verb::get, "/server/stats",
              {"server_stats",
               "config",
               "Get the acquisition pipeline's counters.",
               "What the pipeline counted since the server started: datagrams and bytes received "
               "from the board, events cut and stored, and every datagram, byte or event dropped, "
               "by reason (bytes: gap, reset, unterminated, no_destination, overload, "
               "short_package, oversized; events: no_output, write_failed, output_gone), with the "
               "board bytes in flight and their limit. A run whose drop counters stay at zero is "
               "missing nothing.",
               nullptr,
               nullptr,
               {{200, "The counters", nullptr}}},
              server_stats),
    };
}

// The server's history, alarms and metrics for a scraper.
std::vector<Route> monitoring_routes() {
    // The limits and names in these descriptions are plain text that nothing here ties to the
    // handlers, so a change to one needs the same change in the other. At one sample per second
    // the default of 600 covers ten minutes and the maximum of 3600 an hour. /metrics sits outside
    // /server, which makes no difference to the router, because it compares the whole path.
    return {
        route(verb::get, "/server/history",
              {"server_history",
               "config",
               "Get the pipeline's history.",
               "One sample per second of the pipeline for the last `seconds` (default 600, at "
               "most 3600): events and MB per second received and stored, the increase of every "
               "drop counter by cause, the bytes in flight and the free space of the output's "
               "file system (null without an output).",
               &HistoryQuery::doc(),
               nullptr,
               {{200, "The samples, oldest first", &server_history_doc()},
                {400, "`seconds` is not between 1 and 3600", nullptr}}},
              server_history),
        route(verb::get, "/server/alarms",
              {"server_alarms",
               "config",
               "Get the alarms.",
               "Each rule (events_dropped, event_rate_low, disk_free_low, board_disconnected) "
               "with its state, raised or clear, the time of its last change and what it saw "
               "last. Every change is logged, and posted to the alarm webhook if one is set.",
               nullptr,
               nullptr,
               {{200, "The alarms", &server_alarms_doc()}}},
              server_alarms),
        route(verb::get, "/metrics",
              {"metrics",
               "config",
               "Get metrics for a Prometheus scraper.",
               "The counters of GET /server/stats (equal to them read at the same moment, "
               "drops by cause as labels) and gauges of the board connection, the output, the "
               "bytes in flight, the free disk space, the alarms and the uptime, in the text "
               "exposition format 0.0.4.",
               nullptr,
               nullptr,
               {{200, "The metrics", &metrics_text_doc()}}},
              metrics),
    };
}

// The description of an endpoint that connects, or reconfigures the open connection.
std::string reconfigure_text(std::string_view reopening_field) {
    // Fills in the name of the field that makes a request open a connection instead of changing
    // the present one. With "port" the second line reads: as the "port" field is not provided. The
    // result is an owned string, so the view passed in need only last for the call. The line
    // breaks are part of the published text.
    return fmt::format(
        "This method can also be used to configure an open connection, as long\n"
        "as the \"{}\" field is not provided.\n\n"
        "If connecting, this method will disconnect any open connection before\n"
        "attempting to connect.",
        reopening_field);
}

std::vector<Route> connection_routes() {
    // Shared by the serial, D2XX and D3XX rows, each of which gets its own copy, so this local
    // list may end with the function. The 409 is for a request that leaves out the reopening field
    // while nothing is connected. UDP has a shorter list of its own: its request names an address
    // and always connects anew, so there is nothing to reconfigure.
    const std::vector<ResponseDoc> connect_responses{
        {200, "Successfully connected", nullptr},
        {400, "Connection could not be established", nullptr},
        {409, "Attempted to reconfigure a non-existent connection", nullptr},
        {500, "Server failed to configure the connection", nullptr}};
    // Each path here has a single method, so a request with another one is refused with a one-word
    // Allow header: GET on /connection/clear gets 405 and "PUT". Only the serial and D2XX rows use
    // reconfigure_text, with the field that names the device in each case. D3XX has its own
    // wording because its devices are refused on this platform, though it documents the same four
    // answers.
    return {
        route(verb::put, "/connection/udp",
              {"connect_udp",
               "connection",
               "Connect to a board over UDP.",
               "This will disconnect any open connection before attempting to connect.",
               &UdpConnectionAddress::doc(),
               nullptr,
               {{200, "Successfully connected", nullptr},
                {400, "Connection could not be established due to invalid addresses", nullptr}}},
              connect_udp),
        route(verb::put, "/connection/serial",
              {"configure_serial", "connection", "Connect to a board over a serial port.",
               reconfigure_text("port"), &SerialConfiguration::doc(), nullptr, connect_responses},
              configure_serial),
        route(verb::put, "/connection/d2xx",
              {"configure_d2xx", "connection", "Connect to a board through D2XX.",
               reconfigure_text("serial_number"), &D2xxConfiguration::doc(), nullptr,
               connect_responses},
              configure_d2xx),
        route(verb::put, "/connection/d3xx",
              {"connect_d3xx", "connection", "Connect to a board through D3XX.",
               "If a serial number is given, this will disconnect any open connection before\n"
               "attempting to connect; D3XX devices are refused on this platform.",
               &D3xxConfiguration::doc(), nullptr, connect_responses},
              connect_d3xx),
        route(verb::get, "/connection/list",
              {"list_connections",
               "connection",
               "List all devices connected to the system.",
               "Includes the currently device, if connected.",
               nullptr,
               nullptr,
               {{200, "Successfully listed devices", &DeviceList::doc()},
                {500, "Server failed to list devices", nullptr}}},
              list_connections),
        route(verb::get, "/connection/info",
              {"connection_info",
               "connection",
               "Get information about the current connection.",
               "",
               nullptr,
               nullptr,
               {{200, "Successfully fetched connection details", &ConnectionInfoResponse::doc()},
                {500, "Server failed to fetch connection details", nullptr}}},
              connection_info),
        route(verb::put, "/connection/clear",
              {"clear_buffers",
               "connection",
               "Clear input and output buffers for the current connection.",
               "",
               nullptr,
               nullptr,
               {{200, "Successfully cleared buffers", nullptr},
                {409, "There is no connection", nullptr},
                {500, "Server failed to clear buffers", nullptr}}},
              clear_buffers),
        route(verb::put, "/connection/disconnect",
              {"disconnect",
               "connection",
               "Disconnect any open connection.",
               "",
               nullptr,
               nullptr,
               {{200, "Successfully disconnected", nullptr},
                {500, "Server failed to disconnect", nullptr}}},
              disconnect),
    };
}

// Both rows share the path /board/raw and differ by method, so the router keeps them as two
// entries under one key. It joins the methods in table order, which makes the Allow header for
// this path "PUT,GET"; swapping the rows would turn it round but would not change which handler
// runs.
std::vector<Route> board_routes() {
    // Writing takes its packages in the body alone, while reading is documented with both a query
    // form and a body form, hence query_doc() beside doc() in the second row. That row also
    // carries one more value after its answers, true, which no other row in these tables sets. It
    // is filled by position, so a field added to RouteDoc ahead of it would shift it.
    return {
        route(verb::put, "/board/raw",
              {"write",
               "board",
               "Send non-read command(s) to the board.",
               "Sends one or more commands which are not \"read\" commands.\n"
               "This will write the commands to the board as quickly as possible,\n"
               "in the same order that the commands are given.\n\n"
               "Sending a \"read\" command using this method is discouraged, since it\n"
               "may misalign the responses for true read commands for the ASIC since\n"
               "they do not support command IDs.",
               nullptr,
               &DataPackages::doc(),
               {{200, "Data written successfully", nullptr},
                {409, "No board connection", nullptr},
                {500, "Server failed to write data", nullptr}}},
              write),
        route(verb::get, "/board/raw",
              {"read",
               "board",
               "Read register(s) on the board",
               "Sends one or more \"read\" commands to the board, awaits the responses,\n"
               "and returns them as part of the response. If successful, the responses\n"
               "are guaranteed to be in the same order as the corresponding commands.\n\n"
               "The commands and answers are both hex strings.",
               &DataPackages::query_doc(),
               &DataPackages::doc(),
               {{200, "Read data successfully", &DataPackages::doc()},
                {408, "Board did not send a response in time", nullptr},
                {409, "No board connection", nullptr},
                {500, "Server failed to read data", nullptr}},
               true},
              read),
    };
}

std::vector<Route> acquisition_routes() {
    // Some paths appear twice with different methods, and their rows need not be adjacent. For
    // /acq the router collects "POST,DELETE", for /acq/output "PUT,GET" and for /acq/misc-data
    // "GET,PUT". Repeating a method for the same path would leave the later row unreachable, since
    // the first entry with the right verb is used. An answer with nullptr in third place has no
    // model for its body, as with /acq/event, which returns raw binary.
    return {
        route(verb::post, "/acq",
              {"create",
               "acquisition",
               "Create a new acquisition.",
               "Creates a new acquisition in the root directory of the server.\nThe acquisition "
               "cannot already exist.",
               &AcquisitionName::doc(),
               &AcquisitionMetadata::doc(),
               {{200, "Acquisition created successfully", nullptr},
                {400, "Acquisition name is invalid", nullptr},
                {500, "Server failed to create acquisition", nullptr}}},
              create_acquisition),
        route(verb::delete_, "/acq",
              {"delete",
               "acquisition",
               "Delete an acquisition.",
               "Deletes an existing acquisition with the given name.",
               &AcquisitionName::doc(),
               nullptr,
               {{200, "Successfully deleted the acquisition", nullptr},
                {400, "No acquisition with the given name", nullptr},
                {500, "Server failed to delete acquisition", nullptr}}},
              delete_acquisition),
        route(verb::put, "/acq/output",
              {"set_output",
               "acquisition",
               "Set the output acquisition.",
               "Sets the name of the acquisition currently used for data output.\nMust be an "
               "existing acquisition.",
               &OutputAcquisition::doc(),
               nullptr,
               {{200, "Output changed successfully", nullptr},
                {400, "No acquisition with the given name", nullptr}}},
              set_output),
        route(verb::get, "/acq/output",
              {"get_output",
               "acquisition",
               "Get the output acquisition.",
               "Gets the name of the acquisition currently used for data output.",
               nullptr,
               nullptr,
               {{200, "Always", &OutputAcquisition::doc()}}},
              get_output),
        route(verb::get, "/acq/event",
              {"event",
               "acquisition",
               "Fetch an event from an acquisition.",
               "Gets a single event from an acquisition as raw binary.",
               &EventLocator::doc(),
               nullptr,
               {{200, "Successfully retrieved acquisition information", nullptr},
                {400, "No acquisition with the given name, or the index is out of bounds.",
                 nullptr}}},
              event),
        route(verb::get, "/acq/show",
              {"show",
               "acquisition",
               "Fetch acquisition details.",
               "Gets a YAML-encoded string describing the acquisition.",
               &AcquisitionShowParams::doc(),
               nullptr,
               {{200, "Successfully retrieved acquisition information", &AcquisitionDetails::doc()},
                {400, "No acquisition with the given name", nullptr}}},
              show),
        route(verb::get, "/acq/show-all",
              {"show_all",
               "acquisition",
               "Fetch details for all acquisitions.",
               "",
               &AcquisitionShowAllParams::doc(),
               nullptr,
               {{200, "Successfully retrieved acquisition information",
                 &AllAcquisitionDetails::doc()},
                {400, "No acquisition with the given name", nullptr}}},
              show_all),
        route(verb::get, "/acq/list",
              {"list",
               "acquisition",
               "List all acquisitions.",
               "Gets a list of all acquisitions existing in the root directory of the server.",
               nullptr,
               nullptr,
               {{200, "Successfully retrieved acquisition information", &AcquisitionList::doc()}}},
              list_acquisitions),
        route(verb::put, "/acq/move",
              {"move_acquisition",
               "acquisition",
               "Move acquisition from one place to another.",
               "Currently this only works for renaming within the root directory",
               &AcquisitionMoveRequest::doc(),
               nullptr,
               {{200, "Successfully moved acquisition", nullptr},
                {400, "No acquisition with the given name or invalid destination name", nullptr},
                {500, "Server failed to move the acquisition for an unknown reason", nullptr}}},
              move_acquisition),
        route(verb::get, "/acq/misc-data",
              {"misc_data",
               "acquisition",
               "Get misc data from an acquisition",
               "",
               &MiscDataLocator::doc(),
               nullptr,
               {{200, "Successfully retrieved misc data", nullptr},
                {400, "No acquisition with the given name or no such misc data", nullptr},
                {500, "Server failed to read misc data", nullptr}}},
              misc_data),
        route(verb::put, "/acq/misc-data",
              {"set_misc_data",
               "acquisition",
               "Set misc data for an acquisition",
               "",
               &MiscDataLocator::doc(),
               &misc_data_bytes_doc(),
               {{200, "Successfully set misc data", nullptr},
                {400, "No acquisition with the given name or no such misc data", nullptr},
                {500, "Server failed to write misc data", nullptr}}},
              set_misc_data),
    };
}

// The live view of the recording.
std::vector<Route> monitor_routes() {
    // One status stands for two situations, monitoring being off and no event being ready yet, so
    // a client cannot tell them apart by the 404 alone. The second passes by itself once an event
    // has been sampled and parsed.
    const ResponseDoc unavailable{404, "Monitoring is off, or no event was sampled and parsed yet",
                                  nullptr};
    // Kept apart from the answer above because histograms do not wait for a first event: here a
    // 404 has the one cause.
    const ResponseDoc off{404, "Live monitoring is turned off", nullptr};
    // The two answers above are copied into the rows, so they may be locals. The reset has a path
    // of its own below /monitor/histograms; exact paths do not cover what lies beneath them, so a
    // PUT to /monitor/histograms itself gets 405 with "GET" and resets nothing.
    return {
        route(verb::get, "/monitor/event",
              {"monitor_event",
               "monitor",
               "Get the latest event sampled from the recording.",
               "While a data format is set, the server samples the events it cuts (at most the "
               "monitor rate a second) and parses them off the recording path with the output "
               "acquisition's metadata, subtracting its pedestals when it has any. The lists are "
               "those the reader's parsed event gives.",
               nullptr,
               nullptr,
               {{200, "The latest parsed event", &latest_event_doc()}, unavailable}},
              monitor_event),
        route(verb::get, "/monitor/histograms",
              {"monitor_histograms",
               "monitor",
               "Get per-channel histograms of the sampled events' peaks.",
               "Peak amplitude (the largest sample, pedestal-corrected) and peak time (the time "
               "of that sample) of the events sampled since the output was chosen or the "
               "histograms were reset, with the bins the query asks for.",
               &HistogramQuery::doc(),
               nullptr,
               {{200, "The histograms", &histograms_doc()},
                {400, "Bins out of bounds", nullptr},
                off}},
              monitor_histograms),
        route(verb::put, "/monitor/histograms/reset",
              {"reset_monitor_histograms",
               "monitor",
               "Start the peak histograms again.",
               "",
               nullptr,
               nullptr,
               {{200, "The histograms are empty", &histograms_reset_doc()}, off}},
              reset_monitor_histograms),
    };
}

// Adds a group at the end and keeps its order. The group is taken by value: callers hand over a
// temporary or a vector they are done with, so its rows can be moved out. Growing the target may
// relocate its rows, so no pointer to a Route may be held until the table is complete; Router
// takes its pointers after that.
void append(std::vector<Route>& to, std::vector<Route> from) {
    for (auto& r : from)
        to.push_back(std::move(r));
}

}  // namespace

// The order of the groups is the order in which the API document is given them. It also decides
// between rows for the same path and method, where the earlier one wins, so a group added at the
// end cannot replace an existing endpoint.
std::vector<Route> api_routes() {
    std::vector<Route> routes = config_routes();
    append(routes, monitoring_routes());
    append(routes, connection_routes());
    append(routes, board_routes());
    append(routes, acquisition_routes());
    append(routes, monitor_routes());
    return routes;
}

// Completes the table for a running service: the API rows, then those that serve the
// documentation. serve_forever builds its router from this, whereas api_routes alone gives the
// endpoints without the pages about them.
std::vector<Route> service_routes() {
    std::vector<Route> routes = api_routes();
    // Made before the documentation rows are added, so the document describes the API rows and not
    // the ones that deliver it. It is turned into text once, here, and not again for each request.
    auto document = json_text(openapi_document(routes));
    // Hands the finished text over to the documentation rows, so document must not be used after
    // this.
    append(routes, documentation_routes(std::move(document)));
    return routes;
}

}  // namespace daq::web_api
