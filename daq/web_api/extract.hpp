// Decoding of query strings and JSON bodies into request models, with the rejections a client
// gets when that fails (plain text, before any handler runs):
//   query string that does not fit the model: 400
//     "Failed to deserialize query string: ..."
//   body without a JSON content type: 415
//     "Expected request with `Content-Type: application/json`"
//   body that is not JSON: 400
//     "Failed to parse the request body as JSON: ..."
//   JSON that does not fit the model: 422
//     "Failed to deserialize the JSON body into the target type: ..."
//
// A query model provides `static std::expected<M, std::string> from_query(const QueryParams&)`,
// a JSON model `static std::expected<M, std::string> from_json(const boost::json::value&)`;
// the error text says what did not fit (e.g. "missing field `name`").
#pragma once

#include <boost/json/value.hpp>

#include <charconv>
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daq/web_api/responses.hpp"

namespace daq::web_api {

// The decoded key/value pairs of a URL query string ("a=1&b=x%20y", '+' for space).
// Unknown keys are ignored by the models; a key given twice is an error for the key's model.
class QueryParams {
  public:
    static QueryParams parse(std::string_view query);

    // The value of `key`: "missing field `key`" or "duplicate field `key`" when absent or
    // repeated.
    std::expected<std::string, std::string> required(std::string_view key) const;
    // Absent gives nullopt; repeated is an error.
    std::expected<std::optional<std::string>, std::string> optional(std::string_view key) const;

    template <class T>
    requires std::integral<T> &&(!std::same_as<T, bool>)
        std::expected<std::optional<T>, std::string> optional_number(std::string_view key) const {
        auto text = optional(key);
        if (!text)
            return std::unexpected(text.error());
        if (!*text)
            return std::optional<T>{};
        auto number = parse_number<T>(**text);
        if (!number)
            return std::unexpected(number.error());
        return std::optional<T>(*number);
    }
    template <class T>
    requires std::integral<T> &&(!std::same_as<T, bool>)
        std::expected<T, std::string> required_number(std::string_view key) const {
        auto text = required(key);
        if (!text)
            return std::unexpected(text.error());
        return parse_number<T>(*text);
    }
    std::expected<std::optional<bool>, std::string> optional_bool(std::string_view key) const;

    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

    template <class T>
    static std::expected<T, std::string> parse_number(std::string_view text) {
        T value{};
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty())
            return std::unexpected("cannot parse integer from empty string");
        if (ec == std::errc::result_out_of_range)
            return std::unexpected("number too large to fit in target type");
        if (ec != std::errc() || end != text.data() + text.size())
            return std::unexpected("invalid digit found in string");
        return value;
    }

  private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// Form decoding of one component: "%41" -> "A", '+' -> ' '; malformed escapes stay as they are.
std::string form_decode(std::string_view text);

// A request refused before its handler ran.
struct [[nodiscard]] Rejection {
    http::status status;
    std::string text;

    Response response() const { return text_response(status, text); }
};

Rejection query_rejection(std::string_view reason);
Rejection missing_json_content_type();
Rejection json_syntax_rejection(std::string_view reason);
Rejection json_data_rejection(std::string_view reason);

template <class M>
std::expected<M, Rejection> extract_query(std::string_view query) {
    auto model = M::from_query(QueryParams::parse(query));
    if (!model)
        return std::unexpected(query_rejection(model.error()));
    return std::move(*model);
}

// Checks the content type and parses the body; the JSON value or the rejection.
std::expected<boost::json::value, Rejection> extract_json_value(const Request& request);

template <class M>
std::expected<M, Rejection> extract_json(const Request& request) {
    auto value = extract_json_value(request);
    if (!value)
        return std::unexpected(value.error());
    auto model = M::from_json(*value);
    if (!model)
        return std::unexpected(json_data_rejection(model.error()));
    return std::move(*model);
}

}  // namespace daq::web_api
