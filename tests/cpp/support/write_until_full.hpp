// Appending to a chunk under a file size limit (file_size_limit.hpp) until the limit is met.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "acq/storage/chunk_file.hpp"

namespace testing_support {

// Appends `event`: true when it was accepted (it joins `accepted`), false when the write met the
// limit, which must fail it cleanly: WriteError with EFBIG, and nothing appended.
inline bool write_unless_full(acq::WriteChunkFile& writer, std::vector<std::uint8_t> event,
                              std::vector<std::vector<std::uint8_t>>& accepted) {
    const std::uint64_t before = writer.last_event_offset();
    auto written = writer.write(event);
    if (!written) {
        EXPECT_EQ(written.error(), acq::AcquisitionError::Kind::WriteError);
        EXPECT_EQ(written.error().os_error, EFBIG);
        EXPECT_EQ(writer.last_event_offset(), before);
        return false;
    }
    accepted.push_back(std::move(event));
    return true;
}

}  // namespace testing_support
