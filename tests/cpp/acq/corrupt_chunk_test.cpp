// Damaged chunks: an index entry that names bytes the data file does not hold, or an event longer
// than a reader takes, is a corrupt chunk, reported with the chunk and the entry, never taken for
// an event number beyond the end and never allocated.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "acq/storage/acquisition.hpp"
#include "acq/storage/chunk_file.hpp"
#include "acq/storage/event_cursor.hpp"
#include "acq/storage/little_endian.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using acq::AcquisitionError;
using Bytes = std::vector<std::uint8_t>;
using Kind = AcquisitionError::Kind;
using testing_support::TempDir;

constexpr std::string_view kMetadata = "params: {}\n";
// Also turns an entry number of chunk 1 into an event number in the test below: entry 2 is event 3
// + 2 = 5.
constexpr std::uint64_t kEventsPerChunk = 3;

// Both length and fill depend on n, so event 3 is 13 bytes of value 4. A reader that returns a
// neighbouring event, or the right bytes cut at the wrong place, fails the comparison.
Bytes make_event(std::uint64_t n) {
    return Bytes(10 + n, static_cast<std::uint8_t>(n + 1));
}

// Two chunks of three events each: events 0-2 in chunk 0, 3-5 in chunk 1.
fs::path write_two_chunks(const fs::path& path) {
    auto acquisition = acq::Acquisition::create(path, acq::Metadata{});
    EXPECT_TRUE(acquisition.has_value());
    for (std::uint64_t chunk = 0; chunk < 2; ++chunk) {
        auto writer = acq::WriteChunkFileBuilder().metadata(kMetadata).open(path, chunk);
        EXPECT_TRUE(writer.has_value());
        for (std::uint64_t n = 0; n < kEventsPerChunk; ++n)
            EXPECT_TRUE(writer->write(make_event(chunk * kEventsPerChunk + n)).has_value());
    }
    return path;
}

// Overwrites one entry in place. Entries have a fixed size, so entry n starts at n *
// kIndexEntrySize. The number counts from the start of this chunk, not of the acquisition, and
// must be one the file already holds, or the encoder writes past the end of the string.
void rewrite_entry(const fs::path& index_file, std::uint64_t entry, acq::IndexEntry value) {
    std::string bytes = testing_support::read_file(index_file);
    acq::encode_index_entry(
        value, reinterpret_cast<std::uint8_t*>(bytes.data()) + entry * acq::kIndexEntrySize);
    testing_support::write_file(index_file, bytes);
}

// Each case damages chunk 1 only and leaves chunk 0 whole, then asks for the damaged event by
// three routes: a direct get, a cursor that walks up to it, and a new cursor that starts there.
// All three must give the same text.
TEST(CorruptChunk, IsReportedWithTheChunkAndTheEntryByEveryReader) {
    struct Case {
        const char* damage;
        std::function<void(const fs::path& dir)> apply;
        std::uint64_t bad_entry;  // the first damaged entry of chunk 1
        std::string detail;
    };
    // The metadata is 11 bytes, so event 3 starts at 8 + 11 = 19, event 4 at 32 and event 5 at 46,
    // and the file ends at 61. The literal offsets in the cases rest on these sums, so a change to
    // kMetadata or make_event changes them too.
    const std::uint64_t data_size = 8 + kMetadata.size() + 13 + 14 + 15;  // chunk 1: events 3-5
    const std::uint64_t last_offset = data_size - 15;
    const Case cases[] = {
        {"an entry names bytes past the end",
         [](const fs::path& dir) {
             // Keeps event 4's true length of 14 and moves only the offset.
             rewrite_entry(dir / "1.idx", 1, {5000, 14});
         },
         1,
         "chunk 1: index entry 1 names bytes 5000 to 5014, past the end of 1.bin (" +
             std::to_string(data_size) + " bytes)"},
        {"an empty entry lies past the end",
         [](const fs::path& dir) {
             // With length 0 there is nothing to read, so no read can fail; the offset itself has
             // to be checked against the file size.
             rewrite_entry(dir / "1.idx", 1, {5000, 0});
         },
         1,
         "chunk 1: index entry 1 names bytes 5000 to 5000, past the end of 1.bin (" +
             std::to_string(data_size) + " bytes)"},
        {"the data file is cut inside the last event",
         [&](const fs::path& dir) { fs::resize_file(dir / "1.bin", data_size - 3); }, 2,
         "chunk 1: index entry 2 names bytes " + std::to_string(last_offset) + " to " +
             std::to_string(data_size) + ", past the end of 1.bin (" +
             std::to_string(data_size - 3) + " bytes)"},
        {"the data file is cut inside the metadata block",
         [](const fs::path& dir) { fs::resize_file(dir / "1.bin", 4); }, 0,
         "chunk 1: index entry 0 names bytes 19 to 32, past the end of 1.bin (4 bytes)"},
        {"an entry's length is larger than any read-ahead",
         [](const fs::path& dir) {
             // The offset is event 3's own, only the length is wrong. The end, 19 + 4294967295 =
             // 4294967314, needs 64 bits: a 32-bit sum would wrap to 18 and seem to lie inside the
             // 61 bytes.
             rewrite_entry(dir / "1.idx", 0, {19, 0xFFFFFFFF});
         },
         0,
         "chunk 1: index entry 0 names bytes 19 to 4294967314, past the end of 1.bin (" +
             std::to_string(data_size) + " bytes)"},
        {"an entry names an event longer than a reader takes (a sparse data file holds it)",
         [](const fs::path& dir) {
             rewrite_entry(dir / "1.idx", 0, {19, 0xFFFFFFFF});
             // Grows the file to exactly the end the entry names, so the range check passes and
             // only the limit on event length can reject it. The 64-bit operand keeps this sum
             // from wrapping to 18.
             fs::resize_file(dir / "1.bin", 19 + std::uint64_t{0xFFFFFFFF});
         },
         0,
         "chunk 1: index entry 0 names an event of 4294967295 bytes, longer than the 536870912 "
         "bytes a reader takes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        TempDir dir;
        const fs::path path = write_two_chunks(dir / "acq");
        c.apply(path);
        const std::uint64_t bad = kEventsPerChunk + c.bad_entry;
        auto acquisition = acq::Acquisition::open(path);
        ASSERT_TRUE(acquisition.has_value());
        EXPECT_EQ(*acquisition->len(), 2 * kEventsPerChunk);  // the index still counts them

        auto direct = acquisition->get(bad);
        ASSERT_FALSE(direct.has_value());
        EXPECT_EQ(direct.error().debug(), "CorruptChunk(" + c.detail + ")");

        // In order, with read-ahead: every event before the damage, then the same report.
        acq::EventCursor in_order(path);
        // When entry 0 is bad, this loop reads chunk 0 alone, so the damage is met on crossing
        // into chunk 1.
        for (std::uint64_t n = 0; n < bad; ++n)
            EXPECT_EQ(in_order.get(n), make_event(n)) << n;
        auto reached = in_order.get(bad);
        ASSERT_FALSE(reached.has_value());
        EXPECT_EQ(reached.error().debug(), "CorruptChunk(" + c.detail + ")");

        // Straight to the damaged event.
        auto jumped = acq::EventCursor(path).get(bad);
        ASSERT_FALSE(jumped.has_value());
        EXPECT_EQ(jumped.error().debug(), "CorruptChunk(" + c.detail + ")");

        // Beyond the last event is still the end, not corruption.
        EXPECT_EQ(acquisition->get(2 * kEventsPerChunk).error(), Kind::IndexOutOfBounds);
        // The same cursor has already failed once here; that failure must not stick to later
        // requests.
        EXPECT_EQ(in_order.get(2 * kEventsPerChunk).error(), Kind::IndexOutOfBounds);
    }
}

}  // namespace
