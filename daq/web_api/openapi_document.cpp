/*
 * Builds the OpenAPI document in one pass over the component models and the route table. The model
 * schemas are collected first, then each route is checked and turned into an operation under its
 * path, and last the finished document is searched for references that lead nowhere. Documentation
 * mistakes surface as std::logic_error while the document is built. Sorted maps are used as
 * intermediate stores because a Boost.JSON object keeps insertion order and would otherwise follow
 * the table.
 */
#include "daq/web_api/openapi_document.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "daq/version.hpp"
#include "daq/web_api/connection_models.hpp"
#include "daq/web_api/metrics_models.hpp"
#include "daq/web_api/model_docs.hpp"
#include "daq/web_api/models.hpp"
#include "daq/web_api/monitor_models.hpp"

namespace daq::web_api {

namespace {

namespace json = boost::json;

// check_references strips this prefix to get the component's name, so it has to agree with what
// schema::ref writes.
constexpr std::string_view kSchemaPrefix = "#/components/schemas/";

// The models the API exchanges, in the document's order.
std::vector<const ModelDoc*> component_models() {
    // A named model used by a route or by another model must be in this list or among the
    // monitoring models added in openapi_document; otherwise its reference fails check_references
    // and no document is built.
    return {&AcquisitionDetails::doc(),    &AcquisitionList::doc(),
            &AcquisitionMetadata::doc(),   &AllAcquisitionDetails::doc(),
            &connection_info_doc(),        &ConnectionInfoResponse::doc(),
            &D2xxConfiguration::doc(),     &d2xx_connection_info_doc(),
            &D2xxTimeouts::doc(),          &D3xxConfiguration::doc(),
            &DataPackages::doc(),          &DeviceList::doc(),
            &device_list_entry_doc(),      &OutputAcquisition::doc(),
            &serial_connection_info_doc(), &system_info_doc(),
            &udp_connection_info_doc(),    &server_alarms_doc(),
            &server_history_doc()};
}

// A schema that names a component refers to it; an inline one is written out.
json::object schema_of(const ModelDoc& model) {
    return model.name.empty() ? model.schema() : schema::ref(model);
}

json::object content(const ModelDoc& model) {
    return {{model.media_type, json::object{{"schema", schema_of(model)}}}};
}

std::string route_name(const Route& route) {
    // Beast returns its own string view type, so the method is copied into a std::string for fmt.
    // The result reads like "GET /monitor/event".
    return fmt::format("{} {}", std::string(http::to_string(route.method)), route.path);
}

// The longer description is not demanded, because operation_of falls back to the summary.
void check_documented(const Route& route) {
    const RouteDoc& doc = route.doc;
    if (doc.operation_id.empty() || doc.tag.empty() || doc.summary.empty() || doc.responses.empty())
        throw std::logic_error(fmt::format(
            "route {} lacks its documentation (operation id, tag, summary and responses)",
            route_name(route)));
}

// The route's own responses go in first and the standard rejections only fill statuses still free,
// so a route that documents its own 400 keeps its text. If a route lists one status twice, the
// later entry replaces the earlier.
json::object responses_of(const RouteDoc& doc) {
    std::map<unsigned, json::object> by_status;
    for (const auto& response : doc.responses) {
        json::object entry{{"description", response.description}};
        if (response.body)
            entry["content"] = content(*response.body);
        by_status[response.status] = std::move(entry);
    }
    // What the decoding of the input answers before the handler runs.
    auto rejection = [&](unsigned status, std::string_view description) {
        // try_emplace leaves an existing entry alone. For a route with both a query and a JSON
        // body, the 400 therefore keeps the query's wording, which is offered first.
        by_status.try_emplace(status, json::object{{"description", description}});
    };
    if (doc.query)
        rejection(400, "Query string could not be decoded");
    // Bodies of other media types get none of these three rejections.
    if (doc.body && doc.body->media_type == "application/json") {
        rejection(400, "Body is not JSON");
        rejection(415, "Body not sent as application/json");
        rejection(422, "Body does not fit the model");
    }
    json::object responses;
    for (auto& [status, entry] : by_status)
        responses[std::to_string(status)] = std::move(entry);
    return responses;
}

// The description repeats the summary as its first paragraph, followed by a blank line and the
// longer text if there is one.
json::object operation_of(const RouteDoc& doc) {
    json::object operation{
        {"tags", json::array{json::string(doc.tag)}},
        {"summary", doc.summary},
        {"description",
         doc.description.empty() ? doc.summary : doc.summary + "\n\n" + doc.description},
        {"operationId", doc.operation_id}};
    if (doc.query)
        operation["parameters"] = doc.query->query_parameters();
    // Leaving out the request body here does not affect the responses: responses_of looks at
    // doc.body itself and still lists the rejections.
    if (doc.body && !doc.body_also_in_query) {
        json::object body{{"content", content(*doc.body)}, {"required", true}};
        // Only an inline model puts its description on the request body; a named one is
        // represented by a reference to its component.
        if (doc.body->name.empty() && !doc.body->description.empty())
            body["description"] = doc.body->description;
        operation["requestBody"] = std::move(body);
    }
    operation["responses"] = responses_of(doc);
    return operation;
}

json::object paths_of(const std::vector<Route>& routes) {
    std::map<std::string, json::object> by_path;
    std::set<std::string> operation_ids;
    for (const auto& route : routes) {
        check_documented(route);
        // Operation ids must be unique over the whole API, not just within a path, so one set
        // spans the loop; insert reports false in second when the id was already there.
        if (!operation_ids.insert(route.doc.operation_id).second)
            throw std::logic_error("operation id used twice: " + route.doc.operation_id);
        std::string method(http::to_string(route.method));
        for (auto& c : method)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        by_path[route.path][method] = operation_of(route.doc);
    }
    json::object paths;
    for (auto& [path, operations] : by_path)
        paths[path] = std::move(operations);
    return paths;
}

// Every "$ref" below `value` must name one of `components`.
void check_references(const json::value& value, const json::object& components) {
    if (auto* object = value.if_object()) {
        for (const auto& [key, member] : *object) {
            if (key == "$ref") {
                std::string_view target = member.as_string();
                // The prefix is tested first, so substr never starts beyond the end of a shorter
                // target. "#/components/schemas/LatestEvent" is looked up as "LatestEvent".
                if (!target.starts_with(kSchemaPrefix) ||
                    !components.contains(target.substr(kSchemaPrefix.size())))
                    throw std::logic_error(
                        fmt::format("schema reference {} names no component", std::string(target)));
            } else {
                check_references(member, components);
            }
        }
    } else if (auto* array = value.if_array()) {
        for (const auto& item : *array)
            check_references(item, components);
    }
}

}  // namespace

json::object openapi_document(const std::vector<Route>& routes) {
    json::object schemas;
    for (const ModelDoc* model : component_models())
        schemas[model->name] = model->schema();
    // The live monitoring's answers.
    for (const ModelDoc* model : {&latest_event_doc(), &histograms_doc(), &histograms_reset_doc()})
        schemas[model->name] = model->schema();
    json::object document{
        {"openapi", "3.0.3"},
        {"info",
         json::object{{"title", "veskdaq_rs"},
                      {"description", "Hardware back end of the Vesk acquisition suite."},
                      {"contact", json::object{{"name", "veskdaq maintainers"},
                                               {"email", "veskdaq@vesk-scientific.example"}}},
                      {"license", json::object{{"name", ""}}},
                      {"version", kVersion}}},
        {"paths", paths_of(routes)},
        {"components", json::object{{"schemas", std::move(schemas)}}}};
    // The schemas were moved into the document above, so they have to be fetched back from it.
    // Checking the whole document covers references from the paths as well as those between the
    // schemas.
    check_references(document, document.at("components").as_object().at("schemas").as_object());
    return document;
}

}  // namespace daq::web_api
