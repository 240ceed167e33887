/*
 * Builds the OpenAPI fragments of the API document as Boost.JSON objects. The schema functions are
 * small builders that nest in one another; object_of() joins described members into an object
 * schema, and a ModelDoc renders itself either through schema(), as an object or its own shape, or
 * through query_parameters(), as a flat list. A reference carries only the model's name, so the
 * referenced model has to appear in the document under that same name.
 */
#include "daq/web_api/model_doc.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace daq::web_api {

namespace json = boost::json;

json::object ModelDoc::schema() const {
    // A shape wins over the members, which are then not looked at; the model's description, when
    // there is one, replaces one the shape brought along.
    json::object result = shape ? *shape : schema::object_of(members);
    if (!description.empty())
        result["description"] = description;
    return result;
}

json::array ModelDoc::query_parameters() const {
    json::array parameters;
    for (const auto& member : members) {
        if (member.spread_in_query) {
            // Optional one by one, but given all together (the model refuses a part of it).
            std::string together;
            // Members `read_timeout_ms` and `write_timeout_ms` are joined to "`read_timeout_ms`,
            // `write_timeout_ms`", which then goes into the description of both.
            for (const auto& nested : member.spread_in_query->members)
                together += (together.empty() ? "`" : ", `") + nested.name + "`";
            for (const auto& nested : member.spread_in_query->members) {
                // A copy is changed, because the nested model's own schema still has to list the
                // member as required.
                MemberDoc optional = nested;
                optional.required = false;
                optional.description += " Part of `" + member.name + "`: " + together +
                                        " are given together or not at all.";
                // Going through a one-member model reuses the code below and also flattens a
                // nested member that is itself spread.
                ModelDoc flat;
                flat.members = {optional};
                for (auto& parameter : flat.query_parameters())
                    parameters.push_back(parameter);
            }
            continue;
        }
        json::object parameter{{"name", member.name}, {"in", "query"}};
        if (!member.description.empty())
            parameter["description"] = member.description;
        parameter["required"] = member.required;
        parameter["schema"] = member.schema;
        parameters.push_back(std::move(parameter));
    }
    return parameters;
}

namespace schema {

json::object text() {
    return {{"type", "string"}};
}

json::object flag() {
    return {{"type", "boolean"}};
}

json::object floating() {
    return {{"type", "number"}, {"format", "float"}};
}

json::object unsigned_int(int bits) {
    // The formats int32 and int64 are signed: the wider unsigned ranges are given as bounds only.
    json::object result{{"type", "integer"}, {"minimum", 0}};
    // Values of 8 and 16 bits fit a signed int32, so these carry the format; 32 bits reach
    // 4294967295 and do not fit.
    if (bits < 32)
        result["format"] = "int32";
    switch (bits) {
        case 8:
            result["maximum"] = std::numeric_limits<std::uint8_t>::max();
            break;
        case 16:
            result["maximum"] = std::numeric_limits<std::uint16_t>::max();
            break;
        case 32:
            result["maximum"] = std::numeric_limits<std::uint32_t>::max();
            break;
        case 64:
            result["maximum"] = std::numeric_limits<std::uint64_t>::max();
            break;
        default:
            // A width such as 24 is a programming error and throws instead of giving a schema
            // without an upper bound.
            throw std::logic_error("unsigned_int: no such width");
    }
    return result;
}

json::object binary() {
    return {{"type", "string"}, {"format", "binary"}};
}

json::object ref(const ModelDoc& model) {
    return {{"$ref", "#/components/schemas/" + model.name}};
}

json::object nullable(json::object inner) {
    // `nullable` counts only beside a `type` in the same schema, which a reference cannot have:
    // a referenced model or null is a choice between the two.
    if (inner.contains("$ref")) {
        // The enum leaves null as the one permitted value; the type is there because `nullable`
        // needs it.
        json::object null_only{
            {"type", "object"}, {"nullable", true}, {"enum", json::array{nullptr}}};
        return {{"anyOf", json::array{std::move(inner), std::move(null_only)}}};
    }
    inner["nullable"] = true;
    return inner;
}

json::object array_of(json::object items) {
    return {{"type", "array"}, {"items", std::move(items)}};
}

json::object map_of(json::object values) {
    return {{"type", "object"}, {"additionalProperties", std::move(values)}};
}

json::object object_of(const std::vector<MemberDoc>& members) {
    json::object properties;
    json::array required;
    for (const auto& member : members) {
        // The member's schema is copied, so wrapping it and adding a description leave the
        // MemberDoc as it was.
        json::object property = member.schema;
        if (!member.description.empty()) {
            // A reference takes no sibling keywords: a described one is wrapped.
            if (property.contains("$ref"))
                property = {{"allOf", json::array{std::move(property)}}};
            property["description"] = member.description;
        }
        properties[member.name] = std::move(property);
        if (member.required)
            required.push_back(json::string(member.name));
    }
    json::object result{{"type", "object"}};
    // OpenAPI 3.0 does not allow an empty `required` list, so an object of optional members goes
    // without the key.
    if (!required.empty())
        result["required"] = std::move(required);
    result["properties"] = std::move(properties);
    return result;
}

}  // namespace schema

MemberDoc required_member(std::string name, boost::json::object schema, std::string description) {
    return {std::move(name), std::move(schema), true, std::move(description)};
}

MemberDoc optional_member(std::string name, boost::json::object schema, std::string description) {
    return {std::move(name), std::move(schema), false, std::move(description)};
}

ModelDoc component(std::string name, std::string description, std::vector<MemberDoc> members) {
    ModelDoc doc;
    doc.name = std::move(name);
    doc.description = std::move(description);
    doc.members = std::move(members);
    return doc;
}

}  // namespace daq::web_api
