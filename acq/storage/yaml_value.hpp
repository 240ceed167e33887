// Reading numbers out of YAML scalars the way the metadata file means them.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>

namespace acq {

// A plain (unquoted) scalar holding an integer in decimal or with a 0x / 0o prefix, optionally
// signed; quoted texts, floats and anything else give nullopt. Tags are looked through.
std::optional<std::int64_t> yaml_integer(const YAML::Node& node);

// As above, for values that must fit an unsigned 64-bit integer.
std::optional<std::uint64_t> yaml_unsigned(const YAML::Node& node);

}  // namespace acq
