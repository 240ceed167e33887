// Decompressing gzip streams with a bound on the output size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "acq/calibration/decoding_error.hpp"

namespace acq {

// Decompresses one or more concatenated gzip members. Fails with Gzip on a damaged or truncated
// stream, on bytes after the last member that are not a member, and when the output would
// exceed `max_output` bytes.
std::expected<std::vector<std::uint8_t>, DecodingError> gunzip(std::span<const std::uint8_t> input,
                                                               std::size_t max_output);

}  // namespace acq
