// IP socket addresses as text: "127.0.0.1:8080", "[::1]:8080". Only IP literals are accepted;
// no name is ever resolved.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace daq::util {

// Parses "a.b.c.d:port" or "[ipv6]:port"; the error text is "invalid socket address syntax".
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(
    std::string_view text);

// The usual text form, IPv6 inside square brackets.
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace daq::util
