/*
 * Serializes a JSON value by walking objects and arrays recursively into one shared string, so
 * that a double at any depth gets the same formatting; other scalars and object keys go through
 * the Boost serializer.
 */
#include "daq/web_api/json_text.hpp"

#include <boost/json/serialize.hpp>

#include <charconv>
#include <cmath>

namespace daq::web_api {

namespace {

void append_double(std::string& out, double number) {
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    // The longest shortest form of a double has 24 characters, as in -2.2250738585072014e-308, so
    // 32 bytes are enough.
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    std::string_view text(buffer, end - buffer);
    out += text;
    // 100.0 leaves to_chars as 100 and becomes 100.0 here; 1e+30 contains an e and stays as it is.
    if (text.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

void append(std::string& out, const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::double_:
            append_double(out, value.get_double());
            return;
        case boost::json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.get_object()) {
                if (!first)
                    out += ',';
                first = false;
                // Serializing the key adds its quotes and escapes.
                out += boost::json::serialize(boost::json::string_view(key));
                out += ':';
                append(out, member);
            }
            out += '}';
            return;
        }
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value.get_array()) {
                if (!first)
                    out += ',';
                first = false;
                append(out, item);
            }
            out += ']';
            return;
        }
        default:
            out += boost::json::serialize(value);
    }
}

}  // namespace

std::string json_text(const boost::json::value& value) {
    std::string out;
    append(out, value);
    return out;
}

}  // namespace daq::web_api
