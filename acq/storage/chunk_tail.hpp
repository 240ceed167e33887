// Finishing a chunk its writer never finalised: the process was killed, the output was moved
// away or the disk filled while the data file still had its pre-allocated size. The zeros after
// the last indexed event are cut off, so the chunk looks as a finalised one does. Readers never
// need this: they go by the index alone.
#pragma once

#include <cstdint>
#include <expected>

#include "acq/storage/directory_handle.hpp"
#include "acq/storage/errors.hpp"

namespace acq {

// Cuts the data file of `chunk` back to the end of its last indexed event (of its metadata
// block when it indexes none) and makes the cut durable: how many bytes were cut, 0 when there
// was nothing past that end. Nothing is cut when the data file does not begin with a metadata
// block or an index entry names bytes past the end of the file (the chunk is damaged, and
// its bytes are left for inspection). InvalidPath when a file cannot be opened, WriteError
// when the cut fails.
std::expected<std::uint64_t, AcquisitionError> cut_unfinished_tail(const DirectoryHandle& directory,
                                                                   std::uint64_t chunk);

}  // namespace acq
