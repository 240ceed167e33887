// The route table of the API, in the order the router and the API document list it.
#include <boost/asio/awaitable.hpp>

#include "daq/web_api/acquisition_endpoints.hpp"
#include "daq/web_api/board_endpoints.hpp"
#include "daq/web_api/config_endpoints.hpp"
#include "daq/web_api/connection_endpoints.hpp"
#include "daq/web_api/responses.hpp"
#include "daq/web_api/route.hpp"
#include "daq/web_api/server_endpoints.hpp"

namespace daq::web_api {

namespace {

using http::verb;

// Endpoints whose handlers have not been built yet.
boost::asio::awaitable<Response> not_implemented(RequestContext) {
    co_return empty_response(http::status::not_implemented);
}

Route route(verb method, std::string path, RouteDoc doc, Handler handler = not_implemented) {
    return Route{method, std::move(path), std::move(handler), std::move(doc)};
}

std::vector<Route> config_routes() {
    return {
        route(verb::put, "/server/data-format",
              {"set_packager_configuration",
               "config",
               "Set the stop words used to separate events and answers from the data stream.",
               "Setting the stop words will also (re)start the packager.",
               "DataFormatConfig",
               "",
               {{200, "Set stop words successfully", ""},
                {400, "Stop words were not valid hex", ""}}},
              set_packager_configuration),
        route(verb::put, "/server/shutdown",
              {"shutdown", "config", "Shut down the server.", "", "", "", {}}, shutdown),
        route(verb::get, "/server/debug-info",
              {"debug_info",
               "config",
               "Get debug information",
               "",
               "",
               "",
               {{200, "Successfully retrieved system info", "SystemInfo"},
                {500, "Failed to retrieve system info", ""}}},
              debug_info),
        route(verb::get, "/server/stats",
              {"server_stats",
               "config",
               "Get the acquisition pipeline's counters.",
               "What the pipeline counted since the server started: datagrams and bytes received "
               "from the board, events cut and stored, and every datagram, byte or event dropped, "
               "by reason (bytes: gap, reset, unterminated, no_destination, overload, "
               "short_package; events: no_output, write_failed, output_gone, overload), with the "
               "board bytes in flight and their limit. A run whose drop counters stay at zero is "
               "missing nothing.",
               "",
               "",
               {{200, "The counters", ""}}},
              server_stats),
    };
}

std::vector<Route> connection_routes() {
    const std::vector<ResponseDoc> connect_responses{
        {200, "Successfully connected", ""},
        {400, "Connection could not be established", ""},
        {409, "Attempted to reconfigure a non-existent connection", ""}};
    return {
        route(verb::put, "/connection/udp",
              {"connect_udp",
               "connection",
               "Connect to a board over UDP.",
               "This will disconnect any open connection before attempting to connect.",
               "UdpConnectionAddress",
               "",
               {{200, "Successfully connected", ""},
                {400, "Connection could not be established due to invalid addresses", ""}}},
              connect_udp),
        route(verb::put, "/connection/serial",
              {"configure_serial", "connection", "Connect to a board over a serial port.", "",
               "SerialConfiguration", "", connect_responses},
              configure_serial),
        route(verb::put, "/connection/d2xx",
              {"configure_d2xx", "connection", "Connect to a board through D2XX.", "",
               "D2xxConfiguration", "", connect_responses},
              configure_d2xx),
        route(verb::put, "/connection/d3xx",
              {"connect_d3xx", "connection", "Connect to a board through D3XX.", "",
               "D3xxConfiguration", "", connect_responses},
              connect_d3xx),
        route(verb::get, "/connection/list",
              {"list_connections",
               "connection",
               "List all devices connected to the system.",
               "Includes the currently device, if connected.",
               "",
               "",
               {{200, "Successfully listed devices", "DeviceList"},
                {500, "Server failed to list devices", ""}}},
              list_connections),
        route(verb::get, "/connection/info",
              {"connection_info",
               "connection",
               "Get information about the current connection.",
               "",
               "",
               "",
               {{200, "Successfully fetched connection details", "ConnectionInfoResponse"},
                {500, "Server failed to fetch connection details", ""}}},
              connection_info),
        route(verb::put, "/connection/clear",
              {"clear_buffers",
               "connection",
               "Clear input and output buffers for the current connection.",
               "",
               "",
               "",
               {{200, "Successfully cleared buffers", ""},
                {409, "There is no connection", ""},
                {500, "Server failed to clear buffers", ""}}},
              clear_buffers),
        route(verb::put, "/connection/disconnect",
              {"disconnect",
               "connection",
               "Disconnect any open connection.",
               "",
               "",
               "",
               {{200, "Successfully disconnected", ""}, {500, "Server failed to disconnect", ""}}},
              disconnect),
    };
}

std::vector<Route> board_routes() {
    return {
        route(verb::put, "/board/raw",
              {"write",
               "board",
               "Send non-read command(s) to the board.",
               "",
               "",
               "DataPackages",
               {{200, "Data written successfully", ""},
                {409, "No board connection", ""},
                {500, "Server failed to write data", ""}}},
              write),
        route(verb::get, "/board/raw",
              {"read",
               "board",
               "Read register(s) on the board",
               "",
               "",
               "DataPackages",
               {{200, "Read data successfully", "DataPackages"},
                {408, "Board did not send a response in time", ""},
                {409, "No board connection", ""},
                {500, "Server failed to read data", ""}}},
              read),
    };
}

std::vector<Route> acquisition_routes() {
    return {
        route(verb::post, "/acq",
              {"create",
               "acquisition",
               "Create a new acquisition.",
               "Creates a new acquisition in the root directory of the server.\nThe acquisition "
               "cannot already exist.",
               "AcquisitionName",
               "AcquisitionMetadata",
               {{200, "Acquisition created successfully", ""},
                {400, "Acquisition name is invalid", ""},
                {500, "Server failed to create acquisition", ""}}},
              create_acquisition),
        route(verb::delete_, "/acq",
              {"delete",
               "acquisition",
               "Delete an acquisition.",
               "Deletes an existing acquisition with the given name.",
               "AcquisitionName",
               "",
               {{200, "Successfully deleted the acquisition", ""},
                {400, "No acquisition with the given name", ""},
                {500, "Server failed to delete acquisition", ""}}},
              delete_acquisition),
        route(verb::put, "/acq/output",
              {"set_output",
               "acquisition",
               "Set the output acquisition.",
               "Sets the name of the acquisition currently used for data output.\nMust be an "
               "existing acquisition.",
               "OutputAcquisition",
               "",
               {{200, "Output changed successfully", ""},
                {400, "No acquisition with the given name", ""}}},
              set_output),
        route(verb::get, "/acq/output",
              {"get_output",
               "acquisition",
               "Get the output acquisition.",
               "Gets the name of the acquisition currently used for data output.",
               "",
               "",
               {{200, "Always", "OutputAcquisition"}}},
              get_output),
        route(verb::get, "/acq/event",
              {"event",
               "acquisition",
               "Fetch an event from an acquisition.",
               "Gets a single event from an acquisition as raw binary.",
               "EventLocator",
               "",
               {{200, "Successfully retrieved acquisition information", ""},
                {400, "No acquisition with the given name, or the index is out of bounds.", ""}}},
              event),
        route(verb::get, "/acq/show",
              {"show",
               "acquisition",
               "Fetch acquisition details.",
               "Gets a YAML-encoded string describing the acquisition.",
               "AcquisitionShowParams",
               "",
               {{200, "Successfully retrieved acquisition information", "AcquisitionDetails"},
                {400, "No acquisition with the given name", ""}}},
              show),
        route(verb::get, "/acq/show-all",
              {"show_all",
               "acquisition",
               "Fetch details for all acquisitions.",
               "",
               "AcquisitionShowAllParams",
               "",
               {{200, "Successfully retrieved acquisition information", "AllAcquisitionDetails"},
                {400, "No acquisition with the given name", ""}}},
              show_all),
        route(verb::get, "/acq/list",
              {"list",
               "acquisition",
               "List all acquisitions.",
               "Gets a list of all acquisitions existing in the root directory of the server.",
               "",
               "",
               {{200, "Successfully retrieved acquisition information", "AcquisitionList"}}},
              list_acquisitions),
        route(verb::put, "/acq/move",
              {"move_acquisition",
               "acquisition",
               "Move acquisition from one place to another.",
               "Currently this only works for renaming within the root directory",
               "AcquisitionMoveRequest",
               "",
               {{200, "Successfully moved acquisition", ""},
                {400, "No acquisition with the given name or invalid destination name", ""},
                {500, "Server failed to move the acquisition for an unknown reason", ""}}},
              move_acquisition),
        route(verb::get, "/acq/misc-data",
              {"misc_data",
               "acquisition",
               "Get misc data from an acquisition",
               "",
               "MiscDataLocator",
               "",
               {{200, "Successfully retrieved misc data", ""},
                {400, "No acquisition with the given name or no such misc data", ""},
                {500, "Server failed to read misc data", ""}}},
              misc_data),
        route(verb::put, "/acq/misc-data",
              {"set_misc_data",
               "acquisition",
               "Set misc data for an acquisition",
               "",
               "MiscDataLocator",
               "binary",
               {{200, "Successfully set misc data", ""},
                {400, "No acquisition with the given name or no such misc data", ""},
                {500, "Server failed to write misc data", ""}}},
              set_misc_data),
    };
}

// The API document, its viewer and the debug page (documented by themselves, not in the API).
std::vector<Route> documentation_routes() {
    return {
        route(verb::get, "/openapi.json", {}),
        route(verb::get, "/api", {}),
        route(verb::get, "/api/", {}),
        route(verb::get, "/api/*rest", {}),
        route(verb::get, "/", {}),
        route(verb::get, "/index.html", {}),
    };
}

void append(std::vector<Route>& to, std::vector<Route> from) {
    for (auto& r : from)
        to.push_back(std::move(r));
}

}  // namespace

std::vector<Route> api_routes() {
    std::vector<Route> routes = config_routes();
    append(routes, connection_routes());
    append(routes, board_routes());
    append(routes, acquisition_routes());
    append(routes, documentation_routes());
    return routes;
}

}  // namespace daq::web_api
