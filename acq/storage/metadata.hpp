// The content of an acquisition's metadata.yml: board parameters and register settings.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acq/storage/errors.hpp"

namespace acq {

// Board model and readout parameters. Keys other than the four named ones are model-specific
// settings, kept in file order and written back after `samples`.
struct Params {
    std::string model;
    std::uint64_t channels = 0;
    std::uint64_t windows = 0;
    std::uint64_t samples = 0;
    std::vector<std::pair<std::string, YAML::Node>> extra;

    // The value of a model-specific key, or an undefined node when absent.
    YAML::Node find(std::string_view key) const;
};

struct Metadata {
    Params params;
    YAML::Node registers = YAML::Node(YAML::NodeType::Map);  // kept as read, not interpreted

    // Parses YAML text; failures give MetadataError::Serialization with the reader's message.
    // Alias cycles and documents beyond YamlBounds (yaml_bounds.hpp) are refused unloaded.
    static std::expected<Metadata, MetadataError> from_yaml(std::string_view text);

    // YAML text with keys in the order params (model, channels, windows, samples, extras),
    // registers.
    std::expected<std::string, MetadataError> to_yaml() const;
};

}  // namespace acq
