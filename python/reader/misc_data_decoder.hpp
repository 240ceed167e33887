// Decoding of auxiliary files: gunzip (bounded), then an unpickler that rebuilds plain values,
// numpy arrays and dtypes, and collections.OrderedDict, and refuses every other global.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>

namespace reader {

namespace nb = nanobind;

// The object stored in `bytes`. Exceptions of gzip and pickle pass through unchanged; a refused
// global raises pickle.UnpicklingError naming it, as does a pickle stating sizes larger than
// itself; more than 256 MiB of decompressed data raises ValueError.
nb::object decode_misc_data(std::span<const std::uint8_t> bytes);

}  // namespace reader
