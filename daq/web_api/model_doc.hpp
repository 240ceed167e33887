// How a model describes itself to the API document: its name, what it is, and its members in
// order, each with a JSON schema, whether it is required and what it means. A query model lists
// the keys it reads, a response model the members it writes; the document builder turns the
// first into query parameters and the second into a component schema.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <vector>

namespace daq::web_api {

struct ModelDoc;

struct MemberDoc {
    std::string name;
    boost::json::object schema;
    bool required = true;
    std::string description;
    // A nested model whose members travel as top-level query keys (a query string cannot nest).
    const ModelDoc* spread_in_query = nullptr;
};

struct ModelDoc {
    std::string name;  // the component name; empty for a body that is not a component
    std::string description;
    std::vector<MemberDoc> members;
    // A schema that is not an object of members (a union, raw bytes).
    std::optional<boost::json::object> shape;
    std::string media_type = "application/json";

    // The JSON schema of the model itself (what a component holds).
    boost::json::object schema() const;
    // The model's members as OpenAPI query parameters, in order.
    boost::json::array query_parameters() const;
};

// A member the model always carries, or one it may leave out.
MemberDoc required_member(std::string name, boost::json::object schema, std::string description);
MemberDoc optional_member(std::string name, boost::json::object schema, std::string description);
// A component model: an object of `members`.
ModelDoc component(std::string name, std::string description, std::vector<MemberDoc> members);

// The schema vocabulary the models describe their members with.
namespace schema {
boost::json::object text();
boost::json::object flag();
boost::json::object floating();
// An unsigned integer of `bits` bits (8, 16, 32 or 64), bounded to its range.
boost::json::object unsigned_int(int bits);
boost::json::object binary();
// A reference to a component.
boost::json::object ref(const ModelDoc& model);
// `inner` or null.
boost::json::object nullable(boost::json::object inner);
boost::json::object array_of(boost::json::object items);
// An object whose member names are free and whose values all fit `values`.
boost::json::object map_of(boost::json::object values);
// An inline object of `members`.
boost::json::object object_of(const std::vector<MemberDoc>& members);
}  // namespace schema

}  // namespace daq::web_api
