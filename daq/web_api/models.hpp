// Request and response models shared by the acquisition, server and board endpoints. Query
// models decode from a URL query string (`from_query`), JSON models from a request body
// (`from_json`); both give the text of what did not fit, which the extractors turn into the
// client-facing rejection. `debug()` is the form logged as a span's `payload` field.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daq/web_api/extract.hpp"
#include "daq/web_api/model_doc.hpp"
#include "daq/workers/packager_config.hpp"
#include "logging/debug_form.hpp"

namespace daq::web_api {

using Bytes = std::vector<std::uint8_t>;

struct AcquisitionName {
    std::string name;

    static std::expected<AcquisitionName, std::string> from_query(const QueryParams& query);
    std::string debug() const;
    static const ModelDoc& doc();
};

// Which details of an acquisition to include; an absent flag counts as false.
struct DetailFlags {
    bool path = false;
    bool metadata = false;
    bool len = false;
    bool chunk_count = false;
    bool total_size = false;

    static std::expected<DetailFlags, std::string> from_query(const QueryParams& query);
    // The flags as fields of the debug form of the model that holds them.
    std::vector<logging::DebugField> debug_fields() const;
};

struct AcquisitionShowParams {
    std::string name;
    DetailFlags flags;
    bool record = false;  // answer record.json under "record"

    static std::expected<AcquisitionShowParams, std::string> from_query(const QueryParams& query);
    std::string debug() const;
    static const ModelDoc& doc();
};

struct AcquisitionShowAllParams {
    DetailFlags flags;

    static std::expected<AcquisitionShowAllParams, std::string> from_query(
        const QueryParams& query);
    std::string debug() const;
    static const ModelDoc& doc();
};

// The target acquisition; none means no target (query of PUT /acq/output, answer of GET).
struct OutputAcquisition {
    std::optional<std::string> name;

    static std::expected<OutputAcquisition, std::string> from_query(const QueryParams& query);
    boost::json::value to_json() const;
    std::string debug() const;
    static const ModelDoc& doc();
};

struct EventLocator {
    std::string acquisition;
    std::uint64_t index = 0;

    static std::expected<EventLocator, std::string> from_query(const QueryParams& query);
    std::string debug() const;
    static const ModelDoc& doc();
};

struct MiscDataLocator {
    std::string acquisition;
    std::string type;  // a misc-data kind name; checked by the handler

    static std::expected<MiscDataLocator, std::string> from_query(const QueryParams& query);
    std::string debug() const;
    static const ModelDoc& doc();
};

struct AcquisitionMoveRequest {
    std::string source_name;
    std::string dest_name;

    static std::expected<AcquisitionMoveRequest, std::string> from_query(const QueryParams& query);
    std::string debug() const;
    static const ModelDoc& doc();
};

// YAML metadata for a new acquisition (JSON body).
struct AcquisitionMetadata {
    std::string metadata;

    static std::expected<AcquisitionMetadata, std::string> from_json(
        const boost::json::value& value);
    std::string debug() const;
    static const ModelDoc& doc();
};

// The board model and the stop words as hex text (query of PUT /server/data-format).
struct DataFormatConfig {
    std::string model;
    std::string events;
    std::string answers;

    static std::expected<DataFormatConfig, std::string> from_query(const QueryParams& query);
    // The package worker's configuration; nothing when a stop word is not valid hex.
    std::optional<workers::packager::PackagerConfig> parse() const;
    std::string debug() const;
    static const ModelDoc& doc();
};

// Hex-encoded commands (requests) or answers (responses).
struct DataPackages {
    std::vector<std::string> packages;

    static std::expected<DataPackages, std::string> from_json(const boost::json::value& value);
    // The packages a query string carries instead of a body, one `packages` key each, in order
    // (`packages=AD05FFFF&packages=AD06FFFF`); nullopt when it has none. Not `from_query`: the
    // model is a body model first.
    static std::optional<DataPackages> from_query_keys(const QueryParams& query);
    boost::json::value to_json() const;
    std::string debug() const;
    static const ModelDoc& doc();
    // The query parameter of `from_query_keys`.
    static const ModelDoc& query_doc();
};

// Details of one acquisition: every member is present, null unless its flag was set.
struct AcquisitionDetails {
    std::optional<std::string> path;
    std::optional<std::string> metadata;
    std::optional<std::uint64_t> len;
    std::optional<std::uint64_t> chunk_count;
    std::optional<std::uint64_t> total_size;
    // Only when asked for: the parsed record.json, null when the acquisition has none.
    std::optional<boost::json::value> record;

    boost::json::value to_json() const;
    static const ModelDoc& doc();
};

// Acquisition name -> its details.
struct AllAcquisitionDetails {
    std::vector<std::pair<std::string, AcquisitionDetails>> acquisitions;

    boost::json::value to_json() const;
    static const ModelDoc& doc();
};

struct AcquisitionList {
    std::vector<std::string> acquisitions;

    boost::json::value to_json() const;
    static const ModelDoc& doc();
};

}  // namespace daq::web_api
