#include "daq/web_api/connection_endpoints.hpp"

#include <chrono>
#include <optional>

#include "daq/connection/connection.hpp"
#include "daq/connection/device_list.hpp"
#include "daq/util/socket_address.hpp"
#include "daq/web_api/connection_models.hpp"
#include "daq/web_api/endpoint_support.hpp"
#include "daq/web_api/extract.hpp"
#include "daq/web_api/models.hpp"
#include "daq/workers/connection_worker.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
namespace cw = workers::connection;
using Kind = RequestError::Kind;

constexpr std::string_view kTarget = "veskdaq_rs::web_api::connection";

template <class T>
using Result = std::expected<T, RequestError>;

const cw::ConnectionWorker& connection_worker(const ServerState& state) {
    return state.workers->connection();
}

std::optional<UdpEndpoint> udp_endpoint(std::string_view text) {
    auto address = util::parse_socket_address(text);
    if (!address)
        return std::nullopt;
    return UdpEndpoint(address->address(), address->port());
}

asio::awaitable<Outcome> connect_udp_impl(const ServerState& state, UdpConnectionAddress query) {
    auto board = udp_endpoint(query.board);
    // Port 0 names no peer: the socket would stay unconnected and nothing could reach the board.
    if (!board || board->port() == 0)
        co_return std::unexpected(Kind::InvalidArguments);
    auto receiver = udp_endpoint(query.receiver);
    if (!receiver)
        co_return std::unexpected(Kind::InvalidArguments);
    auto connecting = connection_worker(state).connect_udp(*board, *receiver);
    auto connected = co_await std::move(connecting);
    if (!connected)
        co_return std::unexpected(Kind::ConnectionFailed);
    co_return null_ok();
}

// The current connection, if any.
asio::awaitable<std::optional<Connection>> current_connection(const ServerState& state) {
    auto asking = connection_worker(state).connection();
    auto connection = co_await std::move(asking);
    co_return connection;
}

// The open connection of kind T: NoConnection when there is none, InvalidConnectionType when
// it is of another kind.
template <class T>
asio::awaitable<Result<T>> open_connection_of(const ServerState& state) {
    auto asking = current_connection(state);
    auto connection = co_await std::move(asking);
    if (!connection)
        co_return std::unexpected(Kind::NoConnection);
    const T* found = connection->template get_if<T>();
    if (!found)
        co_return std::unexpected(Kind::InvalidConnectionType);
    co_return *found;
}

// Awaits one configuration call of a connection; ConnectionConfigurationFailed when it fails.
template <class Operation>
asio::awaitable<Result<void>> configure(Operation operation) {
    auto result = co_await std::move(operation);
    if (!result)
        co_return std::unexpected(Kind::ConnectionConfigurationFailed);
    co_return Result<void>{};
}

asio::awaitable<Outcome> configure_serial_impl(const ServerState& state,
                                               SerialConfiguration query) {
    if (query.port) {
        cw::CommandInner command =
            cw::ConnectSerial{*query.port, query.baud_rate.value_or(kDefaultBaudRate)};
        auto opening = connection_worker(state).request(std::move(command));
        auto opened = co_await std::move(opening);
        if (!opened)
            co_return std::unexpected(Kind::ConnectionFailed);
    }
    auto finding = open_connection_of<SerialConnection>(state);
    auto serial = co_await std::move(finding);
    if (!serial)  // no connection at all is the wrong kind here too
        co_return std::unexpected(Kind::InvalidConnectionType);
    if (query.baud_rate && !query.port) {
        auto step = configure(serial->set_baud_rate(*query.baud_rate));
        if (auto done = co_await std::move(step); !done)
            co_return std::unexpected(done.error());
    }
    if (query.timeout_ms) {
        auto step = serial->set_timeout(std::chrono::milliseconds(*query.timeout_ms));
        co_await std::move(step);
    }
    if (query.rts_cts) {
        auto step = configure(serial->set_flow_control_rts_cts(*query.rts_cts == 1));
        if (auto done = co_await std::move(step); !done)
            co_return std::unexpected(done.error());
    }
    co_return null_ok();
}

std::chrono::milliseconds ms(std::uint64_t count) {
    return std::chrono::milliseconds(
        std::min<std::uint64_t>(count, std::chrono::milliseconds::max().count()));
}

asio::awaitable<Outcome> configure_d2xx_impl(const ServerState& state, D2xxConfiguration query) {
    if (query.serial_number) {
        auto opening = connection_worker(state).connect_d2xx(
            *query.serial_number, query.baud_rate.value_or(kDefaultBaudRate));
        auto opened = co_await std::move(opening);
        if (!opened)
            co_return std::unexpected(Kind::ConnectionFailed);
    }
    auto finding = open_connection_of<D2xxConnection>(state);
    auto d2xx = co_await std::move(finding);
    if (!d2xx)
        co_return std::unexpected(d2xx.error());
    if (query.baud_rate && !query.serial_number) {
        auto step = configure(d2xx->set_baud_rate(*query.baud_rate));
        if (auto done = co_await std::move(step); !done)
            co_return std::unexpected(done.error());
    }
    if (query.timeouts) {
        auto step = configure(d2xx->set_timeouts(ms(query.timeouts->read_timeout_ms),
                                                 ms(query.timeouts->write_timeout_ms)));
        if (auto done = co_await std::move(step); !done)
            co_return std::unexpected(done.error());
    }
    if (query.rts_cts) {
        auto step = configure(d2xx->set_flow_control_rts_cts(*query.rts_cts == 1));
        if (auto done = co_await std::move(step); !done)
            co_return std::unexpected(done.error());
    }
    co_return null_ok();
}

asio::awaitable<Outcome> connect_d3xx_impl(const ServerState& state, D3xxConfiguration query) {
    if (query.serial_number) {
        auto opening = connection_worker(state).connect_d3xx(*query.serial_number);
        auto opened = co_await std::move(opening);
        if (!opened)
            co_return std::unexpected(Kind::ConnectionFailed);
    }
    auto finding = open_connection_of<D3xxConnection>(state);
    auto d3xx = co_await std::move(finding);
    if (!d3xx)
        co_return std::unexpected(d3xx.error());
    if (query.timeouts) {
        auto step = configure(d3xx->set_timeouts(ms(query.timeouts->read_timeout_ms),
                                                 ms(query.timeouts->write_timeout_ms)));
        if (auto done = co_await std::move(step); !done)
            co_return std::unexpected(done.error());
    }
    co_return null_ok();
}

asio::awaitable<Outcome> disconnect_impl(const ServerState& state) {
    cw::CommandInner command = cw::Disconnect{};
    auto disconnecting = connection_worker(state).request(std::move(command));
    auto done = co_await std::move(disconnecting);
    if (!done)
        co_return std::unexpected(Kind::DisconnectFailed);
    co_return null_ok();
}

// Empties the device's own buffers where it has them (serial, D2XX).
asio::awaitable<Result<void>> clear_device_buffers(Connection connection) {
    std::expected<void, ConnectionError> cleared;
    if (const auto* found = connection.get_if<SerialConnection>()) {
        SerialConnection serial = *found;
        auto clearing = serial.clear_buffers();
        cleared = co_await std::move(clearing);
    } else if (const auto* found = connection.get_if<D2xxConnection>()) {
        D2xxConnection d2xx = *found;
        auto clearing = d2xx.clear_buffers();
        cleared = co_await std::move(clearing);
    }
    if (!cleared)
        co_return std::unexpected(Kind::UnknownError);
    co_return Result<void>{};
}

asio::awaitable<Outcome> clear_buffers_impl(const ServerState& state) {
    auto asking = current_connection(state);
    auto connection = co_await std::move(asking);
    if (!connection)
        co_return std::unexpected(Kind::NoConnection);
    auto clearing = clear_device_buffers(std::move(*connection));
    auto cleared = co_await std::move(clearing);
    if (!cleared)
        co_return std::unexpected(cleared.error());
    state.workers->answers().reset();
    auto resetting = state.workers->packager().reset();
    auto reset = co_await std::move(resetting);
    if (!reset)
        co_return std::unexpected(Kind::WorkersNotStarted);
    co_return null_ok();
}

asio::awaitable<Outcome> connection_info_impl(const ServerState& state) {
    auto asking = current_connection(state);
    auto connection = co_await std::move(asking);
    ConnectionInfoResponse response;
    if (connection) {
        auto describing = daq::connection_info(*connection);
        auto info = co_await std::move(describing);
        if (!info)
            co_return std::unexpected(Kind::UnknownError);
        response.connected = true;
        response.connection_type = std::string(connection->type_name());
        response.connection_info = std::move(*info);
    }
    co_return json_ok(response.to_json());
}

Result<std::vector<DeviceListEntry>> listed_devices() {
    auto devices = list_devices();
    if (!devices)
        return std::unexpected(Kind::UnknownError);
    return std::move(*devices);
}

asio::awaitable<Outcome> list_connections_impl(const ServerState& state) {
    auto listing = blocking_or_unknown(kTarget, listed_devices);
    auto listed = co_await std::move(listing);
    if (!listed)
        co_return std::unexpected(listed.error());
    DeviceList list{std::move(*listed)};
    // The open device, which the libraries may not list (it is in use).
    auto asking = current_connection(state);
    auto connection = co_await std::move(asking);
    if (connection) {
        if (const auto* serial = connection->get_if<SerialConnection>()) {
            list.devices.push_back({DeviceListEntry::Serial{serial->port()}});
        } else if (const auto* d2xx = connection->get_if<D2xxConnection>()) {
            auto describing = DeviceListEntry::from_d2xx(*d2xx);
            auto entry = co_await std::move(describing);
            if (entry)
                list.devices.push_back(std::move(*entry));
        }
    }
    co_return json_ok(list.to_json());
}

std::vector<logging::Field> fields(const RequestContext& context) {
    return {{"state", state_debug(context.state)}};
}

std::vector<logging::Field> fields(const RequestContext& context, std::string payload) {
    return {{"state", state_debug(context.state)}, {"payload", std::move(payload)}};
}

// Decodes the query, then runs `impl` inside the handler's span.
template <class M, class Impl>
asio::awaitable<Response> with_query(RequestContext context, std::string_view name, Impl impl) {
    auto query = extract_query<M>(context.query);
    if (!query)
        co_return query.error().response();
    auto span = handler_span(kTarget, name, fields(context, query->debug()));
    auto running = impl(context.state, std::move(*query));
    auto outcome = co_await std::move(running);
    co_return finish(span, std::move(outcome));
}

template <class Impl>
asio::awaitable<Response> without_query(RequestContext context, std::string_view name, Impl impl) {
    auto span = handler_span(kTarget, name, fields(context));
    auto running = impl(context.state);
    auto outcome = co_await std::move(running);
    co_return finish(span, std::move(outcome));
}

}  // namespace

asio::awaitable<Response> connect_udp(RequestContext context) {
    return with_query<UdpConnectionAddress>(context, "connect_udp", connect_udp_impl);
}

asio::awaitable<Response> configure_serial(RequestContext context) {
    return with_query<SerialConfiguration>(context, "configure_serial", configure_serial_impl);
}

asio::awaitable<Response> configure_d2xx(RequestContext context) {
    return with_query<D2xxConfiguration>(context, "configure_d2xx", configure_d2xx_impl);
}

asio::awaitable<Response> connect_d3xx(RequestContext context) {
    return with_query<D3xxConfiguration>(context, "connect_d3xx", connect_d3xx_impl);
}

asio::awaitable<Response> list_connections(RequestContext context) {
    return without_query(context, "list_connections", list_connections_impl);
}

asio::awaitable<Response> connection_info(RequestContext context) {
    return without_query(context, "connection_info", connection_info_impl);
}

asio::awaitable<Response> clear_buffers(RequestContext context) {
    return without_query(context, "clear_buffers", clear_buffers_impl);
}

asio::awaitable<Response> disconnect(RequestContext context) {
    return without_query(context, "disconnect", disconnect_impl);
}

}  // namespace daq::web_api
