/*
 * Turns metadata YAML into a Metadata value and back. from_yaml checks the bounds of the text,
 * loads it, and flattens the root and params mappings into lists of key and node, in which fields
 * are looked up by name. The helpers report bad content by throwing ReadError, which from_yaml
 * catches along with the library's exceptions, so both end as a MetadataError. to_yaml writes the
 * named fields itself and hands the extras and registers to the recursive emit_value.
 */
#include "acq/storage/metadata.hpp"

#include <fmt/format.h>

#include <optional>

#include "acq/storage/yaml_bounds.hpp"
#include "acq/storage/yaml_value.hpp"

namespace acq {
namespace {

using Fields = std::vector<std::pair<std::string, YAML::Node>>;

struct ReadError {
    std::string message;
};

// The entries of a mapping in file order; a key given twice is an error as in the file format's
// strict readers.
Fields mapping_entries(const YAML::Node& node, std::string_view what,
                       const std::vector<std::string_view>& unique_keys) {
    if (!node.IsMap())
        throw ReadError{fmt::format("{}: invalid type, expected a mapping", what)};
    Fields fields;
    for (const auto& entry : node) {
        std::string key = entry.first.Scalar();
        // Only keys listed in unique_keys are refused when repeated. Another key may occur twice;
        // both entries are kept, and a lookup by name finds the first.
        for (auto unique : unique_keys)
            for (const auto& [seen, _] : fields)
                if (key == unique && seen == key)
                    throw ReadError{fmt::format("{}: duplicate field `{}`", what, key)};
        fields.emplace_back(std::move(key), entry.second);
    }
    return fields;
}

// The pointer leads into the list passed in, so it is valid only while that list is alive and
// unchanged.
const YAML::Node* find_field(const Fields& fields, std::string_view key) {
    for (const auto& [name, value] : fields)
        if (name == key)
            return &value;
    return nullptr;
}

const YAML::Node& required(const Fields& fields, std::string_view what, std::string_view key) {
    const YAML::Node* value = find_field(fields, key);
    if (!value)
        throw ReadError{fmt::format("{}: missing field `{}`", what, key)};
    return *value;
}

std::uint64_t required_unsigned(const Fields& fields, std::string_view key) {
    auto value = yaml_unsigned(required(fields, "params", key));
    if (!value)
        throw ReadError{fmt::format("params.{}: invalid value, expected u64", key)};
    return *value;
}

Params read_params(const YAML::Node& node) {
    static const std::vector<std::string_view> kNamed = {"model", "channels", "windows", "samples"};
    Fields fields = mapping_entries(node, "params", kNamed);
    Params params;
    const YAML::Node& model = required(fields, "params", "model");
    // A scalar is taken by its text, so "model: 12" gives the string 12. A key with no value loads
    // as null, which is not a scalar, and is refused.
    if (!model.IsScalar())
        throw ReadError{"params.model: invalid type, expected a string"};
    params.model = model.Scalar();
    params.channels = required_unsigned(fields, "channels");
    params.windows = required_unsigned(fields, "windows");
    params.samples = required_unsigned(fields, "samples");
    // Must come after the named lookups, because it moves keys and nodes out of the list.
    for (auto& [key, value] : fields) {
        bool is_named = false;
        for (auto name : kNamed)
            is_named |= key == name;
        if (!is_named)
            params.extra.emplace_back(std::move(key), std::move(value));
    }
    return params;
}

// Writes a value so that reading it back gives the same value: integers in plain decimal, texts
// that were quoted stay quoted (a quoted "12" must not come back as a number).
void emit_value(YAML::Emitter& out, const YAML::Node& node) {
    if (node.IsScalar()) {
        if (auto integer = yaml_integer(node)) {
            out << *integer;
        } else if (node.Tag() == "!") {
            // yaml-cpp gives a quoted scalar the tag "!", which is the only trace of the quotes
            // left after loading.
            out << YAML::DoubleQuoted << node.Scalar();
        } else {
            out << node.Scalar();
        }
    } else if (node.IsSequence()) {
        out << YAML::BeginSeq;
        for (const auto& item : node)
            emit_value(out, item);
        out << YAML::EndSeq;
    } else if (node.IsMap()) {
        out << YAML::BeginMap;
        for (const auto& entry : node) {
            out << YAML::Key;
            emit_value(out, entry.first);
            out << YAML::Value;
            emit_value(out, entry.second);
        }
        out << YAML::EndMap;
    } else {
        out << YAML::Null;
    }
}

}  // namespace

// Returns the first match. A YAML::Node is a handle, so the result shares its data with the entry
// in extra, and changes made through it show there.
YAML::Node Params::find(std::string_view key) const {
    for (const auto& [name, value] : extra)
        if (name == key)
            return value;
    return YAML::Node(YAML::NodeType::Undefined);
}

std::expected<Metadata, MetadataError> Metadata::from_yaml(std::string_view text) {
    // Checked before loading: building a cyclic document crashes the YAML library, and walking
    // the tree expands every alias.
    if (auto violation = yaml_bounds_violation(text))
        return std::unexpected(MetadataError(MetadataError::Kind::Serialization, *violation));
    try {
        YAML::Node root = YAML::Load(std::string(text));
        if (!root.IsMap())
            throw ReadError{"invalid type, expected a mapping with `params` and `registers`"};
        // Other top-level keys are neither refused nor kept, so they are absent from what to_yaml
        // writes later.
        Fields fields = mapping_entries(root, "metadata", {"params", "registers"});
        Metadata metadata;
        metadata.params = read_params(required(fields, "metadata", "params"));
        // The stored nodes share ownership of the loaded document's memory, so they stay valid
        // after root is gone.
        metadata.registers = required(fields, "metadata", "registers");
        // A "registers:" key with nothing after it loads as null and is accepted; a missing key
        // has already been refused by required.
        if (!metadata.registers.IsMap() && !metadata.registers.IsNull())
            throw ReadError{"registers: invalid type, expected a mapping"};
        return metadata;
    } catch (const ReadError& e) {
        return std::unexpected(MetadataError(MetadataError::Kind::Serialization, e.message));
    } catch (const YAML::Exception& e) {
        return std::unexpected(MetadataError(MetadataError::Kind::Serialization, e.what()));
    }
}

std::expected<std::string, MetadataError> Metadata::to_yaml() const {
    try {
        YAML::Emitter out;
        out << YAML::BeginMap << YAML::Key << "params" << YAML::Value << YAML::BeginMap;
        out << YAML::Key << "model" << YAML::Value << params.model;
        out << YAML::Key << "channels" << YAML::Value << params.channels;
        out << YAML::Key << "windows" << YAML::Value << params.windows;
        out << YAML::Key << "samples" << YAML::Value << params.samples;
        for (const auto& [key, value] : params.extra) {
            out << YAML::Key << key << YAML::Value;
            emit_value(out, value);
        }
        out << YAML::EndMap;
        out << YAML::Key << "registers" << YAML::Value;
        // Null registers, as read from an empty "registers:" entry, are written as {} and so read
        // back as an empty mapping.
        if (registers.IsNull() || !registers.IsDefined())
            out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        else
            emit_value(out, registers);
        out << YAML::EndMap;
        // The emitter records misuse in its own state instead of throwing, so without this check a
        // broken document would be returned as a success.
        if (!out.good())
            return std::unexpected(
                MetadataError(MetadataError::Kind::Serialization, out.GetLastError()));
        return std::string(out.c_str()) + "\n";
    } catch (const YAML::Exception& e) {
        return std::unexpected(MetadataError(MetadataError::Kind::Serialization, e.what()));
    }
}

}  // namespace acq
