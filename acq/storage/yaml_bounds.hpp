// Limits on the shape of a YAML document, checked on the parser's event stream before any node
// is built. Aliases share one node in memory but every reader that walks the tree (writing it
// back, converting it for Python) visits the aliased subtree once per alias, so a short text of
// nested aliases can stand for billions of nodes; an alias inside its own anchor is a cycle that
// such a walk never leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace acq {

struct YamlBounds {
    // Nodes of the document with every alias expanded to a copy of its anchored node.
    std::uint64_t max_expanded_nodes = 100'000;
    // Collections nested in one another, aliases expanded; the root collection is depth 1.
    std::uint64_t max_depth = 64;
};

// Why the first document of `text` exceeds `bounds` or holds an alias cycle, or nullopt when
// it does not. Syntax errors are left to the loader, which reports them with their position.
std::optional<std::string> yaml_bounds_violation(std::string_view text, YamlBounds bounds = {});

}  // namespace acq
