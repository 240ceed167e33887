/*
 * Passes each call on a Connection to the transport its variant holds. Coroutines that reach the
 * device first copy the variant into their own frame, which keeps the shared device open across
 * every suspension. Sending and naming work alike for all kinds through std::visit, while reading
 * and describing branch by kind because some transports are awaited and others answer directly.
 */
#include "daq/connection/connection.hpp"

#include <fmt/format.h>

#include "logging/debug_form.hpp"

namespace daq {

namespace asio = boost::asio;

namespace {

// Each connection type's name in the API ("connection_type") and in the debug form; a type
// without its overload does not compile.
struct TypeNames {
    std::string_view api;
    std::string_view debug;
};
constexpr TypeNames names_of(const UdpConnection&) {
    return {"udp", "Udp"};
}
constexpr TypeNames names_of(const SerialConnection&) {
    return {"serial", "Serial"};
}
constexpr TypeNames names_of(const D2xxConnection&) {
    return {"d2xx", "D2xx"};
}
constexpr TypeNames names_of(const D3xxConnection&) {
    return {"d3xx", "D3xx"};
}

}  // namespace

// The view points at a string literal, so it stays valid after the connection is gone.
std::string_view Connection::type_name() const {
    return std::visit([](const auto& kind) { return names_of(kind).api; }, variant_);
}

asio::awaitable<Connection::Result<std::size_t>> Connection::send(
    std::span<const std::uint8_t> bytes) const {
    // Copy the handle so the device outlives this call even if the caller drops its copy.
    auto self = variant_;
    // The visitor only creates the transport's awaitable; it runs at the outer co_await, with
    // `kind` still referring to `self` in this frame.
    co_return co_await std::visit([&](auto& kind) { return kind.send(bytes); }, self);
}

asio::awaitable<Connection::Result<std::size_t>> Connection::read(
    std::span<std::uint8_t> buffer) const {
    auto self = variant_;
    if (auto* udp = std::get_if<UdpConnection>(&self))
        co_return co_await udp->read(buffer);
    if (auto* serial = std::get_if<SerialConnection>(&self))
        co_return co_await serial->read(buffer);
    // No co_await here: the thread is held until the read returns, and nothing else on it runs
    // meanwhile.
    if (auto* d2xx = std::get_if<D2xxConnection>(&self))
        co_return d2xx->read_blocking(buffer);
    // Only D3XX is left. A new kind needs its own branch above, since std::get throws for any
    // other alternative.
    co_return std::get<D3xxConnection>(self).read_blocking(buffer);
}

std::string Connection::debug() const {
    return std::visit(
        [](const auto& kind) { return logging::debug_tuple(names_of(kind).debug, kind.debug()); },
        variant_);
}

asio::awaitable<std::expected<ConnectionInfo, ConnectionError>> connection_info(
    const Connection& connection) {
    auto copy = connection;
    if (auto* udp = copy.get_if<UdpConnection>()) {
        auto info = udp->info();
        if (!info)
            co_return std::unexpected(info.error());
        co_return ConnectionInfo(*info);
    }
    if (auto* serial = copy.get_if<SerialConnection>())
        co_return ConnectionInfo(serial->info());
    if (auto* d2xx = copy.get_if<D2xxConnection>())
        co_return ConnectionInfo(d2xx->info());
    // The three other kinds have returned by now, so the pointer is not null.
    auto d3xx = *copy.get_if<D3xxConnection>();
    auto info = co_await d3xx.info();
    if (!info)
        co_return std::unexpected(info.error());
    co_return ConnectionInfo(*info);
}

}  // namespace daq
