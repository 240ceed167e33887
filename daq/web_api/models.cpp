/*
 * Turns URL queries and JSON bodies into plain structs, and turns those structs back into JSON
 * answers or log text. Each decoder checks its members in a fixed order and stops at the first
 * problem, handing back only that problem's text, so the order of the checks decides which error
 * is reported when several members are wrong. JSON decoding goes through `member` to find a key
 * and through `invalid_type` to word a mismatch, while query decoding passes on the text that
 * `QueryParams` gives. Values are checked here for presence and type; the hex stop words get their
 * own later step in `DataFormatConfig::parse`.
 */
#include "daq/web_api/models.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "common/utf8.hpp"
#include "daq/util/hex.hpp"

namespace daq::web_api {

namespace {

using logging::debug_field;
using logging::debug_struct;

// The name of a JSON value's type as a deserialisation error names it.
std::string_view json_kind(const boost::json::value& value) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a kind missing here. Signed and unsigned integers share one name because the difference
    // means nothing to a client.
    switch (value.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
            return "integer";
        case boost::json::kind::double_:
            return "floating point";
        case boost::json::kind::string:
            return "string";
        case boost::json::kind::array:
            return "sequence";
        case boost::json::kind::object:
            return "map";
    }
    // Reached only if the kind matches none of the enumerators above; it also gives every path a
    // return value.
    return "value";
}

// Words a type mismatch. The number 5 where text was wanted gives "invalid type: integer, expected
// a string"; callers put the member's name in front.
std::string invalid_type(const boost::json::value& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_kind(value), expected);
}

// The object member `key` of `value`, which must be a JSON object.
std::expected<const boost::json::value*, std::string> member(const boost::json::value& value,
                                                             std::string_view key,
                                                             std::string_view model) {
    // The result points into `value`, so it must not outlive that document. An array as the body
    // gives "invalid type: sequence, expected struct DataPackages" when the model is
    // `DataPackages`.
    const auto* object = value.if_object();
    if (!object)
        return std::unexpected(invalid_type(value, fmt::format("struct {}", model)));
    // A key that is present with the value null counts as found. It then fails the caller's type
    // check, so the client reads about a wrong type and not about a missing field.
    const auto* found = object->if_contains(key);
    if (!found)
        return std::unexpected(fmt::format("missing field `{}`", key));
    return found;
}

// Writes an empty optional as JSON null, which lets the answer keep the key whether or not there
// is a value.
boost::json::value nullable(const std::optional<std::string>& text) {
    return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

// The number stays an unsigned 64-bit integer in the JSON value, so large counts and sizes are not
// rounded as they would be in a double.
boost::json::value nullable(const std::optional<std::uint64_t>& number) {
    return number ? boost::json::value(*number) : boost::json::value(nullptr);
}

}  // namespace

std::expected<AcquisitionName, std::string> AcquisitionName::from_query(const QueryParams& query) {
    auto name = query.required("name");
    if (!name)
        return std::unexpected(name.error());
    return AcquisitionName{std::move(*name)};
}

std::string AcquisitionName::debug() const {
    return debug_struct("AcquisitionName", {debug_field("name", name)});
}

std::expected<DetailFlags, std::string> DetailFlags::from_query(const QueryParams& query) {
    DetailFlags flags;
    // Pairs each query key with the address of the flag it fills. The pointers refer to the local
    // `flags`, which therefore has to stay in place until the loop ends. A new flag needs a row
    // here and one in `debug_fields`.
    const std::pair<std::string_view, bool*> members[] = {{"path", &flags.path},
                                                          {"metadata", &flags.metadata},
                                                          {"len", &flags.len},
                                                          {"chunk_count", &flags.chunk_count},
                                                          {"total_size", &flags.total_size}};
    for (const auto& [key, target] : members) {
        // There are two layers: the outer one fails when the query value is not acceptable, the
        // inner one is empty when the key is absent. Only the absent case falls back to false; a
        // bad value ends the decoding.
        auto value = query.optional_bool(key);
        if (!value)
            return std::unexpected(value.error());
        *target = value->value_or(false);
    }
    return flags;
}

std::vector<logging::DebugField> DetailFlags::debug_fields() const {
    return {debug_field("path", path), debug_field("metadata", metadata), debug_field("len", len),
            debug_field("chunk_count", chunk_count), debug_field("total_size", total_size)};
}

std::expected<AcquisitionShowParams, std::string> AcquisitionShowParams::from_query(
    const QueryParams& query) {
    auto name = query.required("name");
    if (!name)
        return std::unexpected(name.error());
    // The flags sit in the same flat query as `name` and `record`, so the whole query is passed
    // on, as in `name=a&path=true&record=true`.
    auto flags = DetailFlags::from_query(query);
    if (!flags)
        return std::unexpected(flags.error());
    auto record = query.optional_bool("record");
    if (!record)
        return std::unexpected(record.error());
    return AcquisitionShowParams{std::move(*name), *flags, record->value_or(false)};
}

std::string AcquisitionShowParams::debug() const {
    // Flattens the flags into the outer field list, so the log shows them between `name` and
    // `record`, as they appear in the query, and not as a nested struct.
    std::vector<logging::DebugField> fields = {debug_field("name", name)};
    for (logging::DebugField& flag : flags.debug_fields())
        fields.push_back(std::move(flag));
    fields.push_back(debug_field("record", record));
    return debug_struct("AcquisitionShowParams", fields);
}

std::expected<AcquisitionShowAllParams, std::string> AcquisitionShowAllParams::from_query(
    const QueryParams& query) {
    auto flags = DetailFlags::from_query(query);
    if (!flags)
        return std::unexpected(flags.error());
    return AcquisitionShowAllParams{*flags};
}

std::string AcquisitionShowAllParams::debug() const {
    return debug_struct("AcquisitionShowAllParams", flags.debug_fields());
}

std::expected<OutputAcquisition, std::string> OutputAcquisition::from_query(
    const QueryParams& query) {
    // A missing `name` is a success here, unlike in the models that call `required`: it yields an
    // empty optional, which stands for no target.
    auto name = query.optional("name");
    if (!name)
        return std::unexpected(name.error());
    return OutputAcquisition{std::move(*name)};
}

boost::json::value OutputAcquisition::to_json() const {
    return boost::json::object{{"name", nullable(name)}};
}

std::string OutputAcquisition::debug() const {
    return debug_struct("OutputAcquisition", {debug_field("name", name)});
}

std::expected<EventLocator, std::string> EventLocator::from_query(const QueryParams& query) {
    auto acquisition = query.required("acquisition");
    if (!acquisition)
        return std::unexpected(acquisition.error());
    // The index is only converted to a number at this point; whether the acquisition has such an
    // event is not checked.
    auto index = query.required_number<std::uint64_t>("index");
    if (!index)
        return std::unexpected(index.error());
    return EventLocator{std::move(*acquisition), *index};
}

std::string EventLocator::debug() const {
    return debug_struct("EventLocator",
                        {debug_field("acquisition", acquisition), debug_field("index", index)});
}

std::expected<MiscDataLocator, std::string> MiscDataLocator::from_query(const QueryParams& query) {
    auto acquisition = query.required("acquisition");
    if (!acquisition)
        return std::unexpected(acquisition.error());
    auto type = query.required("type");
    if (!type)
        return std::unexpected(type.error());
    return MiscDataLocator{std::move(*acquisition), std::move(*type)};
}

std::string MiscDataLocator::debug() const {
    return debug_struct("MiscDataLocator",
                        {debug_field("acquisition", acquisition), debug_field("type", type)});
}

std::expected<AcquisitionMoveRequest, std::string> AcquisitionMoveRequest::from_query(
    const QueryParams& query) {
    auto source = query.required("source_name");
    if (!source)
        return std::unexpected(source.error());
    auto dest = query.required("dest_name");
    if (!dest)
        return std::unexpected(dest.error());
    return AcquisitionMoveRequest{std::move(*source), std::move(*dest)};
}

std::string AcquisitionMoveRequest::debug() const {
    return debug_struct("AcquisitionMoveRequest", {debug_field("source_name", source_name),
                                                   debug_field("dest_name", dest_name)});
}

std::expected<AcquisitionMetadata, std::string> AcquisitionMetadata::from_json(
    const boost::json::value& value) {
    auto found = member(value, "metadata", "AcquisitionMetadata");
    if (!found)
        return std::unexpected(found.error());
    // `found` is an expected that holds a pointer, hence the double dereference to reach the JSON
    // value itself.
    const auto* text = (*found)->if_string();
    if (!text)
        return std::unexpected("metadata: " + invalid_type(**found, "a string"));
    // Copies by pointer and length, so a NUL character inside the JSON string does not cut the
    // text short. The YAML is not parsed here.
    return AcquisitionMetadata{std::string(text->c_str(), text->size())};
}

std::string AcquisitionMetadata::debug() const {
    return debug_struct("AcquisitionMetadata", {debug_field("metadata", metadata)});
}

std::expected<DataFormatConfig, std::string> DataFormatConfig::from_query(
    const QueryParams& query) {
    DataFormatConfig config;
    // The same table technique as in `DetailFlags::from_query`, but all three keys are mandatory.
    // The row order is the order in which missing keys are reported: `model`, `events`, `answers`.
    const std::pair<std::string_view, std::string*> members[] = {
        {"model", &config.model}, {"events", &config.events}, {"answers", &config.answers}};
    for (const auto& [key, target] : members) {
        auto value = query.required(key);
        if (!value)
            return std::unexpected(value.error());
        *target = std::move(*value);
    }
    return config;
}

// Kept apart from `from_query` so that the struct holds the text as the client sent it, which
// `debug` then logs. An empty result does not tell which of the two stop words failed, and `model`
// is copied without a check.
std::optional<workers::packager::PackagerConfig> DataFormatConfig::parse() const {
    auto event_stop_word = util::decode_hex(events);
    auto answer_stop_word = util::decode_hex(answers);
    if (!event_stop_word || !answer_stop_word)
        return std::nullopt;
    return workers::packager::PackagerConfig{model, std::move(*event_stop_word),
                                             std::move(*answer_stop_word)};
}

std::string DataFormatConfig::debug() const {
    return debug_struct("DataFormatConfig",
                        {debug_field("model", model), debug_field("events", events),
                         debug_field("answers", answers)});
}

std::expected<DataPackages, std::string> DataPackages::from_json(const boost::json::value& value) {
    auto found = member(value, "packages", "DataPackages");
    if (!found)
        return std::unexpected(found.error());
    const auto* array = (*found)->if_array();
    if (!array)
        return std::unexpected("packages: " + invalid_type(**found, "a sequence"));
    // An empty JSON array is accepted and gives an empty list. The strings are not checked for
    // being hex here.
    DataPackages packages;
    packages.packages.reserve(array->size());
    // Loops by index because the error names the position, counted from zero: `["AD05FFFF", 7]`
    // gives "packages[1]: invalid type: integer, expected a string". One bad element rejects the
    // whole list.
    for (std::size_t i = 0; i < array->size(); ++i) {
        const auto* text = (*array)[i].if_string();
        if (!text)
            return std::unexpected(
                fmt::format("packages[{}]: {}", i, invalid_type((*array)[i], "a string")));
        packages.packages.emplace_back(text->c_str(), text->size());
    }
    return packages;
}

std::optional<DataPackages> DataPackages::from_query_keys(const QueryParams& query) {
    DataPackages packages;
    // Walks all pairs instead of looking up one key, since the key may repeat and each occurrence
    // is a package of its own. Other keys are skipped.
    for (const auto& [key, value] : query.pairs())
        if (key == "packages")
            packages.packages.push_back(value);
    // Having no `packages` key is reported as nothing at all, so a caller can tell it from a list;
    // `from_json`, in contrast, may return an empty list.
    if (packages.packages.empty())
        return std::nullopt;
    return packages;
}

// Produces the same shape that `from_json` reads, so a list written here can be decoded again.
boost::json::value DataPackages::to_json() const {
    boost::json::array array;
    array.reserve(packages.size());
    for (const auto& package : packages)
        array.emplace_back(package);
    return boost::json::object{{"packages", std::move(array)}};
}

std::string DataPackages::debug() const {
    return debug_struct("DataPackages", {debug_field("packages", packages)});
}

boost::json::value AcquisitionDetails::to_json() const {
    boost::json::object object;
    object["path"] = nullable(path);
    object["metadata"] = nullable(metadata);
    object["len"] = nullable(len);
    object["chunk_count"] = nullable(chunk_count);
    object["total_size"] = nullable(total_size);
    // The optional has two levels of absence. An empty optional leaves the key out, while an
    // optional holding JSON null writes `"record": null`. Testing the optional, not the JSON
    // value, keeps the two apart.
    if (record)
        object["record"] = *record;
    return object;
}

boost::json::value AllAcquisitionDetails::to_json() const {
    boost::json::object object;
    // Acquisition names become the keys of the answer, in the order of the vector. If a name
    // occurred twice, the later details would replace the earlier ones.
    for (const auto& [name, details] : acquisitions)
        object[name] = details.to_json();
    return object;
}

boost::json::value AcquisitionList::to_json() const {
    // Starts as an empty array, so having no acquisitions is answered with `[]` and not with null.
    boost::json::array array;
    for (const auto& name : acquisitions)
        array.emplace_back(name);
    return boost::json::object{{"acquisitions", std::move(array)}};
}

}  // namespace daq::web_api
