/*
 * Decodes URL query strings into key/value pairs and request bodies into JSON values before a
 * handler sees them. QueryParams::parse splits and decodes once; the getters then search the
 * stored pairs and report trouble as text, which query_rejection wraps into a 400.
 * extract_json_value checks the content type before the syntax, so a body of another type is
 * refused unparsed. The rejection builders pair each kind of failure with its status and opening
 * words.
 */
#include "daq/web_api/extract.hpp"

#include <fmt/format.h>
#include <boost/beast/http/field.hpp>
#include <boost/json/stream_parser.hpp>

#include <algorithm>
#include <cctype>

#include "daq/util/hex.hpp"

namespace daq::web_api {

namespace {

using util::hex_digit;

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a plain char can hold.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "application/json", "application/json; charset=utf-8", "application/problem+json", ...
bool is_json_content_type(std::string_view value) {
    // Parameters are cut at the first ';' (without one the whole value stays), and the loop drops
    // blanks left before it, as in "application/json ; charset=utf-8".
    auto mime = lower(value.substr(0, value.find(';')));
    while (!mime.empty() && std::isspace(static_cast<unsigned char>(mime.back())))
        mime.pop_back();
    if (!mime.starts_with("application/"))
        return false;
    std::string_view subtype = std::string_view(mime).substr(12);
    return subtype == "json" || subtype.ends_with("+json");
}

// "line L column C" of byte `offset` in `text`, counted as the JSON reader does.
std::string position(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("line {} column {}", line, column);
}

}  // namespace

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, 'A'; both digits are then skipped so they are not
            // copied as text.
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

QueryParams QueryParams::parse(std::string_view query) {
    QueryParams params;
    while (!query.empty()) {
        auto amp = query.find('&');
        // Splitting comes before decoding, so an escaped %26 or %3D stays inside its key or value.
        // "a=1&&b" yields ("a", "1") and ("b", "").
        auto item = query.substr(0, amp);
        query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
        if (item.empty())
            continue;
        auto eq = item.find('=');
        auto key = item.substr(0, eq);
        auto value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        params.pairs_.emplace_back(form_decode(key), form_decode(value));
    }
    return params;
}

std::expected<std::optional<std::string>, std::string> QueryParams::optional(
    std::string_view key) const {
    std::optional<std::string> found;
    for (const auto& [k, v] : pairs_) {
        if (k != key)
            continue;
        // The scan goes on after the first match so that a second one is noticed.
        if (found)
            return std::unexpected(fmt::format("duplicate field `{}`", key));
        found = v;
    }
    return found;
}

std::expected<std::string, std::string> QueryParams::required(std::string_view key) const {
    auto value = optional(key);
    if (!value)
        return std::unexpected(value.error());
    if (!*value)
        return std::unexpected(fmt::format("missing field `{}`", key));
    return std::move(**value);
}

std::expected<std::optional<bool>, std::string> QueryParams::optional_bool(
    std::string_view key) const {
    auto text = optional(key);
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return std::optional<bool>{};
    // The match is exact: "TRUE", "1" and an empty value all end in the error below.
    if (**text == "true")
        return std::optional<bool>(true);
    if (**text == "false")
        return std::optional<bool>(false);
    return std::unexpected("provided string was not `true` or `false`");
}

Rejection query_rejection(std::string_view reason) {
    return {http::status::bad_request,
            fmt::format("Failed to deserialize query string: {}", reason)};
}

Rejection missing_json_content_type() {
    return {http::status::unsupported_media_type,
            "Expected request with `Content-Type: application/json`"};
}

Rejection json_syntax_rejection(std::string_view reason) {
    return {http::status::bad_request,
            fmt::format("Failed to parse the request body as JSON: {}", reason)};
}

Rejection json_data_rejection(std::string_view reason) {
    return {http::status::unprocessable_entity,
            fmt::format("Failed to deserialize the JSON body into the target type: {}", reason)};
}

std::expected<boost::json::value, Rejection> extract_json_value(const Request& request) {
    auto content_type = request[http::field::content_type];
    if (!is_json_content_type(std::string_view(content_type.data(), content_type.size())))
        return std::unexpected(missing_json_content_type());
    const std::string& body = request.body();
    boost::json::stream_parser parser;
    boost::system::error_code ec;
    // write_some stops after the first complete value instead of failing on what follows, so
    // trailing bytes get their own message below.
    std::size_t used = parser.write_some(body.data(), body.size(), ec);
    // Truncated input is no error to write_some; finish reports it, and an empty body, as
    // incomplete.
    if (!ec)
        parser.finish(ec);
    if (ec) {
        if (ec == boost::json::error::incomplete)
            return std::unexpected(json_syntax_rejection(
                fmt::format("EOF while parsing a value at {}", position(body, body.size()))));
        return std::unexpected(
            json_syntax_rejection(fmt::format("{} at {}", ec.message(), position(body, used + 1))));
    }
    if (used != body.size())
        return std::unexpected(json_syntax_rejection(
            fmt::format("trailing characters at {}", position(body, used + 1))));
    return parser.release();
}

}  // namespace daq::web_api
