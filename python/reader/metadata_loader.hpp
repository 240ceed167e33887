// The Python view of metadata.yml: what the interpreter's yaml.safe_load gives for the text,
// loaded by a SafeLoader that refuses, before constructing anything, the documents the C++
// metadata reader refuses too (alias cycles, more nodes or deeper nesting than acq::YamlBounds
// with aliases expanded). Any YAML error becomes acquisition.MetadataError, chained from it.
#pragma once

#include <nanobind/nanobind.h>

namespace reader {

namespace nb = nanobind;

// Loads `text` (a str); raises acquisition.MetadataError when it cannot be loaded within bounds.
nb::object load_metadata_object(nb::handle text);

}  // namespace reader
