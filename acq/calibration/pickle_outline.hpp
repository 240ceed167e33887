// A look at a pickle's opcodes before any of it is loaded, for unpicklers that trust the sizes a
// pickle states: CPython's allocates a declared byte string's length, and a memo table reaching
// a stored index, before it reads anything more. A pickle of 20 bytes could ask for gigabytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "acq/calibration/decoding_error.hpp"

namespace acq::pickle {

struct Outline {
    // Whether the pickle names a global (class or function) or an extension code: only then can
    // loading it call anything.
    bool names_globals = false;
};

// Walks the opcodes of protocols 0 to 5 up to STOP (or to an opcode no protocol has, which an
// unpickler refuses by itself). Fails with Pickle when an opcode states more bytes than the
// pickle has left, or stores a memo entry at an index beyond the entries stored before it
// (picklers number them 0, 1, 2, ..., or from 1), so that nothing the unpickler allocates from
// a stated size is larger than the pickle.
std::expected<Outline, DecodingError> outline(std::span<const std::uint8_t> bytes);

}  // namespace acq::pickle
