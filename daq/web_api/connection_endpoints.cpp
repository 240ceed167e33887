/*
 * Opens, configures, describes, clears and closes the connection to the board. Handlers ask the
 * connection worker for the current connection when they need it and keep none in this file. The
 * serial, D2XX and D3XX handlers share one path: open a device if the request names one, find the
 * open connection of the expected kind, then run the requested settings as ordered steps. Handlers
 * that may change the connection are followed by note_connection, which passes its description to
 * the record. Most library and worker errors are reduced to a request error kind on the way out.
 */
#include "daq/web_api/connection_endpoints.hpp"

#include <chrono>
#include <optional>

#include "daq/connection/connection.hpp"
#include "daq/connection/device_list.hpp"
#include "daq/util/socket_address.hpp"
#include "daq/web_api/connection_models.hpp"
#include "daq/web_api/endpoint_support.hpp"
#include "daq/web_api/models.hpp"
#include "daq/workers/connection_worker.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
namespace cw = workers::connection;
using Kind = RequestError::Kind;

constexpr std::string_view kTarget = "veskdaq_rs::web_api::connection";

const cw::ConnectionWorker& connection_worker(const ServerState& state) {
    return state.workers->connection();
}

// Gives nothing for text that does not parse. Port 0 passes here, and it is left to the caller to
// refuse it.
std::optional<UdpEndpoint> udp_endpoint(std::string_view text) {
    auto address = util::parse_socket_address(text);
    if (!address)
        return std::nullopt;
    return UdpEndpoint(address->address(), address->port());
}

asio::awaitable<Outcome> connect_udp_impl(const Call& call, const UdpConnectionAddress& query) {
    auto board = udp_endpoint(query.board);
    // Port 0 names no peer: the socket would stay unconnected and nothing could reach the board.
    if (!board || board->port() == 0)
        co_return std::unexpected(Kind::InvalidArguments);
    // Unlike the board's address, the receiver's may have port 0.
    auto receiver = udp_endpoint(query.receiver);
    if (!receiver)
        co_return std::unexpected(Kind::InvalidArguments);
    auto connecting = connection_worker(call.state).connect_udp(*board, *receiver);
    auto connected = co_await std::move(connecting);
    if (!connected)
        co_return std::unexpected(Kind::ConnectionFailed);
    co_return null_ok();
}

// The current connection, if any.
asio::awaitable<std::optional<Connection>> current_connection(const ServerState& state) {
    // Yields a connection by value, so callers can hold it across later waits.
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
    // The pointer leads into the local connection, so the result has to be a copy of what it
    // points to.
    if (!found)
        co_return std::unexpected(Kind::InvalidConnectionType);
    co_return *found;
}

using Step = asio::awaitable<std::expected<void, ConnectionError>>;

// Runs a connection's configuration calls in order; the first that fails ends them as
// ConnectionConfigurationFailed.
asio::awaitable<Outcome> configure(std::vector<Step> steps) {
    // Steps that succeeded before a failure are not undone: if the baud rate is set and flow
    // control then fails, the new baud rate stays. An empty list succeeds at once.
    for (auto& step : steps) {
        auto done = co_await std::move(step);
        if (!done)
            co_return std::unexpected(Kind::ConnectionConfigurationFailed);
    }
    co_return null_ok();
}

// A call that cannot fail, as a step.
Step infallible(asio::awaitable<void> call) {
    co_await std::move(call);
    co_return std::expected<void, ConnectionError>{};
}

// Counts beyond the range of milliseconds are clamped to its maximum; converted directly, the
// largest 64-bit unsigned count would turn negative.
std::chrono::milliseconds ms(std::uint64_t count) {
    return std::chrono::milliseconds(
        std::min<std::uint64_t>(count, std::chrono::milliseconds::max().count()));
}

// The timeouts step of a D2XX or D3XX connection.
template <class Device>
Step set_timeouts(const Device& device, const D2xxTimeouts& timeouts) {
    return device.set_timeouts(ms(timeouts.read_timeout_ms), ms(timeouts.write_timeout_ms));
}

// The connection a configuration applies to: the one `open()` opens when `open_new` (a failure
// is ConnectionFailed), then the open connection of kind T as open_connection_of finds it.
template <class T, class Open>
asio::awaitable<Result<T>> opened_or_current(const ServerState& state, bool open_new, Open open) {
    // The callable is run in this branch alone, because the callers' versions dereference an
    // optional that is set just when open_new is true.
    if (open_new) {
        auto opening = open();
        auto opened = co_await std::move(opening);
        if (!opened)
            co_return std::unexpected(Kind::ConnectionFailed);
    }
    // After an open, the connection is looked up again through the worker; the result of opening
    // serves as a success check, and the lookup supplies the typed connection.
    auto finding = open_connection_of<T>(state);
    co_return co_await std::move(finding);
}

asio::awaitable<Outcome> configure_serial_impl(const Call& call, const SerialConfiguration& query) {
    // Captures by reference, which holds because this coroutine waits for opened_or_current and
    // keeps call and query alive meanwhile.
    auto open = [&] {
        cw::CommandInner command =
            cw::ConnectSerial{*query.port, query.baud_rate.value_or(kDefaultBaudRate)};
        return connection_worker(call.state).request(std::move(command));
    };
    auto finding = opened_or_current<SerialConnection>(call.state, query.port.has_value(), open);
    auto serial = co_await std::move(finding);
    // A failed open keeps its own error. The D2XX and D3XX handlers pass every error on unchanged,
    // so there a missing connection stays NoConnection.
    if (!serial && serial.error() == Kind::ConnectionFailed)
        co_return std::unexpected(serial.error());
    if (!serial)  // no connection at all is the wrong kind here too
        co_return std::unexpected(Kind::InvalidConnectionType);
    std::vector<Step> steps;
    // A port opened by this request already has the baud rate. Port and 9600 together open at 9600
    // with no step here, while 9600 alone changes the open port.
    if (query.baud_rate && !query.port)
        steps.push_back(serial->set_baud_rate(*query.baud_rate));
    if (query.timeout_ms)
        steps.push_back(
            infallible(serial->set_timeout(std::chrono::milliseconds(*query.timeout_ms))));
    // An absent value leaves flow control as it is; 1 turns it on and another number turns it off.
    if (query.rts_cts)
        steps.push_back(serial->set_flow_control_rts_cts(*query.rts_cts == 1));
    // The steps were made from calls on serial, which stays in this frame until they have all
    // ended.
    auto configuring = configure(std::move(steps));
    co_return co_await std::move(configuring);
}

asio::awaitable<Outcome> configure_d2xx_impl(const Call& call, const D2xxConfiguration& query) {
    auto open = [&] {
        auto baud_rate = query.baud_rate.value_or(kDefaultBaudRate);
        return connection_worker(call.state).connect_d2xx(*query.serial_number, baud_rate);
    };
    // A serial number asks for a new connection; without one the settings apply to the D2XX device
    // that is already open.
    auto finding =
        opened_or_current<D2xxConnection>(call.state, query.serial_number.has_value(), open);
    auto d2xx = co_await std::move(finding);
    if (!d2xx)
        co_return std::unexpected(d2xx.error());
    std::vector<Step> steps;
    // As with serial ports, a device opened just now got its baud rate while opening, so the step
    // is for one that was open before.
    if (query.baud_rate && !query.serial_number)
        steps.push_back(d2xx->set_baud_rate(*query.baud_rate));
    if (query.timeouts)
        steps.push_back(set_timeouts(*d2xx, *query.timeouts));
    if (query.rts_cts)
        steps.push_back(d2xx->set_flow_control_rts_cts(*query.rts_cts == 1));
    auto configuring = configure(std::move(steps));
    co_return co_await std::move(configuring);
}

asio::awaitable<Outcome> connect_d3xx_impl(const Call& call, const D3xxConfiguration& query) {
    auto open = [&] { return connection_worker(call.state).connect_d3xx(*query.serial_number); };
    auto finding =
        opened_or_current<D3xxConnection>(call.state, query.serial_number.has_value(), open);
    auto d3xx = co_await std::move(finding);
    if (!d3xx)
        co_return std::unexpected(d3xx.error());
    // Timeouts are the one setting here. Without them the list is empty, and the request succeeds
    // once a D3XX connection has been opened or found.
    std::vector<Step> steps;
    if (query.timeouts)
        steps.push_back(set_timeouts(*d3xx, *query.timeouts));
    auto configuring = configure(std::move(steps));
    co_return co_await std::move(configuring);
}

asio::awaitable<Outcome> disconnect_impl(const Call& call) {
    cw::CommandInner command = cw::Disconnect{};
    auto disconnecting = connection_worker(call.state).request(std::move(command));
    auto done = co_await std::move(disconnecting);
    // Runs before the result is checked, so a connection that survived a failed disconnect is
    // noted again. After a successful one there is nothing to describe, and the record keeps what
    // it had.
    auto noting = note_connection(call.state);
    co_await std::move(noting);
    if (!done)
        co_return std::unexpected(Kind::DisconnectFailed);
    co_return null_ok();
}

// Empties the device's own buffers where it has them (serial, D2XX).
asio::awaitable<Result<void>> clear_device_buffers(Connection connection) {
    // Starts out as success, so a connection of another kind, such as UDP or D3XX, passes through
    // with nothing to clear.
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

asio::awaitable<Outcome> clear_buffers_impl(const Call& call) {
    auto asking = current_connection(call.state);
    auto connection = co_await std::move(asking);
    if (!connection)
        co_return std::unexpected(Kind::NoConnection);
    // The device goes first, so bytes it still holds are dropped before the workers start afresh.
    // If that fails, neither worker is reset.
    auto clearing = clear_device_buffers(std::move(*connection));
    auto cleared = co_await std::move(clearing);
    if (!cleared)
        co_return std::unexpected(cleared.error());
    call.state.workers->answers().reset();
    auto resetting = call.state.workers->packager().reset();
    auto reset = co_await std::move(resetting);
    // By now the device buffers and the answer worker have been cleared, even though the request
    // is answered with an error.
    if (!reset)
        co_return std::unexpected(Kind::WorkersNotStarted);
    co_return null_ok();
}

asio::awaitable<Result<ConnectionInfoResponse>> describe_connection(const ServerState& state) {
    auto asking = current_connection(state);
    auto connection = co_await std::move(asking);
    // Having no connection is a normal answer, not an error: the response then keeps its defaults.
    ConnectionInfoResponse response;
    if (connection) {
        // The qualifier selects the function in daq, since this namespace has an endpoint of the
        // same name.
        auto describing = daq::connection_info(*connection);
        auto info = co_await std::move(describing);
        if (!info)
            co_return std::unexpected(Kind::UnknownError);
        response.connected = true;
        response.connection_type = std::string(connection->type_name());
        response.connection_info = std::move(*info);
    }
    co_return response;
}

asio::awaitable<Outcome> connection_info_impl(const Call& call) {
    auto describing = describe_connection(call.state);
    auto response = co_await std::move(describing);
    if (!response)
        co_return std::unexpected(response.error());
    co_return json_ok(response->to_json());
}

// A handler that may change the connection, followed by telling the record what it is now.
template <auto Impl, class Input>
asio::awaitable<Outcome> noting_connection(const Call& call, const Input& input) {
    auto changing = Impl(call, input);
    Outcome outcome = co_await std::move(changing);
    // Noted whatever the outcome, because a failed request may still have changed the connection:
    // a port can open and its flow control then be refused. The outcome of the change is returned
    // as it was.
    auto noting = note_connection(call.state);
    co_await std::move(noting);
    co_return outcome;
}

// Runs on the blocking pool, away from the coroutine that waits for it.
Result<std::vector<DeviceListEntry>> listed_devices() {
    auto devices = list_devices();
    if (!devices)
        return std::unexpected(Kind::UnknownError);
    return std::move(*devices);
}

asio::awaitable<Outcome> list_connections_impl(const Call& call) {
    auto listing = blocking_or_unknown(kTarget, listed_devices);
    auto listed = co_await std::move(listing);
    if (!listed)
        co_return std::unexpected(listed.error());
    DeviceList list{std::move(*listed)};
    // The open device, which the libraries may not list (it is in use).
    auto asking = current_connection(call.state);
    auto connection = co_await std::move(asking);
    if (connection) {
        // UDP and D3XX connections add no entry. A D2XX device that cannot be described is left
        // out, and the rest of the list is still answered.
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

}  // namespace

// Reports no error to its caller: when there is no connection or it cannot be described, the
// record is left unchanged. That lets it run after a failed request too.
asio::awaitable<void> note_connection(const ServerState& state) {
    auto describing = describe_connection(state);
    auto response = co_await std::move(describing);
    if (response && response->connected)
        state.workers->record_context().set_connection(response->to_json());
}

asio::awaitable<Response> connect_udp(RequestContext context) {
    return handle<UdpConnectionAddress>(context, {kTarget, "connect_udp"},
                                        noting_connection<connect_udp_impl, UdpConnectionAddress>);
}

asio::awaitable<Response> configure_serial(RequestContext context) {
    return handle<SerialConfiguration>(
        context, {kTarget, "configure_serial"},
        noting_connection<configure_serial_impl, SerialConfiguration>);
}

asio::awaitable<Response> configure_d2xx(RequestContext context) {
    return handle<D2xxConfiguration>(context, {kTarget, "configure_d2xx"},
                                     noting_connection<configure_d2xx_impl, D2xxConfiguration>);
}

asio::awaitable<Response> connect_d3xx(RequestContext context) {
    return handle<D3xxConfiguration>(context, {kTarget, "connect_d3xx"},
                                     noting_connection<connect_d3xx_impl, D3xxConfiguration>);
}

asio::awaitable<Response> list_connections(RequestContext context) {
    return handle(context, {kTarget, "list_connections"}, list_connections_impl);
}

asio::awaitable<Response> connection_info(RequestContext context) {
    return handle(context, {kTarget, "connection_info"}, connection_info_impl);
}

asio::awaitable<Response> clear_buffers(RequestContext context) {
    return handle(context, {kTarget, "clear_buffers"}, clear_buffers_impl);
}

// Not wrapped in noting_connection, which expects a handler with input; disconnect_impl calls
// note_connection itself.
asio::awaitable<Response> disconnect(RequestContext context) {
    return handle(context, {kTarget, "disconnect"}, disconnect_impl);
}

}  // namespace daq::web_api
