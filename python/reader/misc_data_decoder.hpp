// Decoding of auxiliary files: gzip.decompress, then an unpickler that rebuilds plain values,
// numpy arrays and dtypes, and collections.OrderedDict, and refuses every other global.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>

namespace reader {

namespace nb = nanobind;

// The object stored in `bytes`. Exceptions of gzip and pickle pass through unchanged; a refused
// global raises pickle.UnpicklingError naming it.
nb::object decode_misc_data(std::span<const std::uint8_t> bytes);

}  // namespace reader
