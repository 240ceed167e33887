/*
 * Turns text into a TCP endpoint and back, with no network access. The parser splits off the port,
 * gives it to a shared helper, and answers a bad address and a bad port with the same error text.
 */
#include "daq/util/socket_address.hpp"

#include <fmt/format.h>

#include <charconv>

namespace daq::util {

namespace {
constexpr std::string_view kSyntaxError = "invalid socket address syntax";

std::expected<unsigned short, std::string> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so the end check refuses "80x".
    // The value is read as a wider unsigned, so 65536 is caught here instead of wrapping to 0 in
    // the cast.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535)
        return std::unexpected(std::string(kSyntaxError));
    return static_cast<unsigned short>(value);
}
}  // namespace

std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(
    std::string_view text) {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    if (text.starts_with('[')) {
        auto close = text.find("]:");
        if (close == std::string_view::npos)
            return std::unexpected(std::string(kSyntaxError));
        // For "[::1]:8080" the "]:" is at 4, so the address is the 3 characters from index 1 and
        // the port starts at 6.
        auto address = ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        auto port = parse_port(text.substr(close + 2));
        if (ec || !port)
            return std::unexpected(std::string(kSyntaxError));
        return ip::tcp::endpoint(address, *port);
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::unexpected(std::string(kSyntaxError));
    auto address = ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    auto port = parse_port(text.substr(colon + 1));
    if (ec || !port)
        return std::unexpected(std::string(kSyntaxError));
    return ip::tcp::endpoint(address, *port);
}

std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    // Without the brackets the port could not be told from the last IPv6 group.
    if (address.is_v6())
        return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace daq::util
