#include "acq/storage/chunk_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/write_until_full.hpp"

namespace {

namespace fs = std::filesystem;
using acq::AcquisitionError;
using acq::ReadChunkFile;
using acq::WriteChunkFile;
using acq::WriteChunkFileBuilder;
using Bytes = std::vector<std::uint8_t>;
using Kind = AcquisitionError::Kind;
using testing_support::TempDir;

// Event `n` of `size` bytes, never all zeros, so that a read of the pre-allocated zero-filled
// tail cannot pass for it.
Bytes make_event(std::size_t n, std::size_t size) {
    Bytes event(size);
    for (std::size_t i = 0; i < size; ++i)
        event[i] = static_cast<std::uint8_t>(n * 7 + i + 1);
    return event;
}

WriteChunkFile open_writer(const fs::path& directory, std::string_view metadata,
                           std::uint64_t capacity = WriteChunkFileBuilder::kDefaultCapacity) {
    auto writer = WriteChunkFileBuilder().metadata(metadata).capacity(capacity).open(directory, 0);
    EXPECT_TRUE(writer.has_value()) << writer.error().debug();
    return std::move(*writer);
}

std::vector<Bytes> read_all(const fs::path& directory, std::uint64_t chunk) {
    auto reader = ReadChunkFile::open_with_index(directory, chunk);
    EXPECT_TRUE(reader.has_value());
    std::vector<Bytes> events;
    for (std::uint64_t i = 0; i < *reader->event_count(); ++i)
        events.push_back(*reader->get(i));
    return events;
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint8_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
}

TEST(ChunkFile, FileLayoutAfterTruncate) {
    TempDir dir;
    std::string metadata(100, 'm');
    std::vector<Bytes> events = {make_event(0, 5), make_event(1, 0), make_event(2, 9000)};
    {
        auto writer = open_writer(dir.path(), metadata);
        EXPECT_EQ(writer.last_event_offset(), 108u);
        for (const auto& event : events)
            ASSERT_TRUE(writer.write(event).has_value());
        ASSERT_TRUE(writer.truncate().has_value());
    }
    std::string data = testing_support::read_file(dir / "0.bin");
    std::string index = testing_support::read_file(dir / "0.idx");
    ASSERT_EQ(data.size(), 108u + 5 + 0 + 9000);
    EXPECT_EQ(u32_at(data, 0), 1u);    // tag
    EXPECT_EQ(u32_at(data, 4), 100u);  // metadata length
    EXPECT_EQ(data.substr(8, 100), metadata);
    ASSERT_EQ(index.size(), 3 * acq::kIndexEntrySize);
    const std::uint32_t expected[][2] = {{108, 5}, {113, 0}, {113, 9000}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(u32_at(index, 8 * i), expected[i][0]) << i;
        EXPECT_EQ(u32_at(index, 8 * i + 4), expected[i][1]) << i;
    }
    EXPECT_EQ(read_all(dir.path(), 0), events);
}

// Mixed sizes around and across the write buffer's blocks, read back while writing: every
// event a reader can see already holds its own bytes, and after truncate all of them are there.
TEST(ChunkFile, ReadersSeeOnlyCompleteEventsWhileWriting) {
    TempDir dir;
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> size_of(0, 40000);
    auto writer = open_writer(dir.path(), "meta");
    auto reader = ReadChunkFile::open_with_index(dir.path(), 0);
    ASSERT_TRUE(reader.has_value());
    std::vector<Bytes> written;
    std::uint64_t checked = 0;
    for (std::size_t n = 0; n < 600; ++n) {
        std::size_t size = n % 5 == 0 ? 65536 * (n % 3) : size_of(random);
        written.push_back(make_event(n, size));
        ASSERT_TRUE(writer.write(written.back()).has_value());
        std::uint64_t visible = *reader->event_count();
        ASSERT_LE(visible, written.size());
        for (; checked < visible; ++checked)
            ASSERT_EQ(*reader->get(checked), written[checked]);
    }
    EXPECT_GT(checked, 0u);  // entries become visible while writing, not only at the end
    ASSERT_TRUE(writer.truncate().has_value());
    EXPECT_EQ(read_all(dir.path(), 0), written);
    EXPECT_EQ(fs::file_size(dir / "0.bin"), writer.last_event_offset());
}

// Runs of events written back to back with one call, small ones within a block and runs that
// span several: readers see only whole events meanwhile, and every event in its place after.
TEST(ChunkFile, RunsOfEventsWrittenWithOneCall) {
    TempDir dir;
    std::mt19937 random(5);
    std::uniform_int_distribution<std::size_t> size_of(0, 3000);
    std::uniform_int_distribution<std::size_t> run_of(1, 100);
    std::uniform_int_distribution<std::size_t> runs_per_call(1, 4);
    auto writer = open_writer(dir.path(), "meta");
    auto reader = ReadChunkFile::open_with_index(dir.path(), 0);
    ASSERT_TRUE(reader.has_value());
    std::vector<Bytes> written;
    std::uint64_t checked = 0;
    // Until readers saw events mid-write: the direct path's writes are a few MiB each.
    while (written.size() < 3000 || (checked == 0 && written.size() < 30000)) {
        // Each call takes several runs, as the recorder hands over several batches at once.
        std::vector<Bytes> bytes(runs_per_call(random));
        std::vector<std::vector<std::uint64_t>> sizes(bytes.size());
        std::vector<WriteChunkFile::EventRun> runs;
        std::size_t events = 0;
        for (std::size_t r = 0; r < bytes.size(); ++r) {
            sizes[r].resize(run_of(random));
            for (std::uint64_t& size : sizes[r]) {
                size = size_of(random);
                written.push_back(make_event(written.size(), size));
                bytes[r].insert(bytes[r].end(), written.back().begin(), written.back().end());
            }
            runs.push_back({bytes[r], sizes[r]});
            events += sizes[r].size();
        }
        auto appended =
            runs.size() == 1 ? writer.write_events(bytes[0], sizes[0]) : writer.write_runs(runs);
        ASSERT_TRUE(appended.has_value());
        ASSERT_EQ(*appended, events);
        const std::uint64_t visible = *reader->event_count();
        ASSERT_LE(visible, written.size());
        for (; checked < visible; ++checked)
            ASSERT_EQ(*reader->get(checked), written[checked]);
    }
    EXPECT_GT(checked, 0u);
    ASSERT_TRUE(writer.truncate().has_value());
    EXPECT_EQ(read_all(dir.path(), 0), written);
}

// A run is appended as far as it fits; a run whose first event does not fit appends nothing.
TEST(ChunkFile, RunsStopAtTheCapacity) {
    TempDir dir;
    auto writer = open_writer(dir.path(), "", 50);  // content starts at 8
    const Bytes run = make_event(0, 40);
    EXPECT_EQ(writer.write_events(run, std::vector<std::uint64_t>{10, 10, 10, 10}), 4u);
    EXPECT_EQ(writer.write_events(run, std::vector<std::uint64_t>{1, 1, 1}), 1u);  // 49 < 50
    auto full = writer.write_events(run, std::vector<std::uint64_t>{1});
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), Kind::FullChunk);
    EXPECT_EQ(writer.last_event_offset(), 49u);
    ASSERT_TRUE(writer.truncate().has_value());
    const std::vector<Bytes> stored = read_all(dir.path(), 0);
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored[3], Bytes(run.begin() + 30, run.end()));
    EXPECT_EQ(stored[4], Bytes(run.begin(), run.begin() + 1));
}

// Several runs stop at the capacity as one does: inside a later run, the events before the
// one that does not fit appended.
TEST(ChunkFile, SeveralRunsStopAtTheCapacity) {
    TempDir dir;
    auto writer = open_writer(dir.path(), "", 50);  // content starts at 8
    const Bytes first = make_event(0, 20), second = make_event(1, 20), third = make_event(2, 3);
    const std::vector<std::uint64_t> tens{10, 10}, ones{1, 1, 1};
    const std::vector<WriteChunkFile::EventRun> runs{{first, tens}, {second, tens}, {third, ones}};
    EXPECT_EQ(writer.write_runs(runs), 5u);  // 8 + 40 + 1 = 49 < 50
    ASSERT_TRUE(writer.truncate().has_value());
    const std::vector<Bytes> stored = read_all(dir.path(), 0);
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored[3], Bytes(second.begin() + 10, second.end()));
    EXPECT_EQ(stored[4], Bytes(third.begin(), third.begin() + 1));
}

// Small events that fill no block alone: flush makes all of them visible without cutting the
// file back, and later writes, which rewrite the flushed part of the block, keep them intact.
TEST(ChunkFile, FlushMakesEveryWrittenEventVisible) {
    TempDir dir;
    std::mt19937 random(11);
    std::uniform_int_distribution<std::size_t> size_of(0, 3000);
    const std::uint64_t capacity = 1'000'000;
    auto writer = open_writer(dir.path(), "meta", capacity);
    auto reader = ReadChunkFile::open_with_index(dir.path(), 0);
    ASSERT_TRUE(reader.has_value());
    std::vector<Bytes> written;
    auto check_visible = [&] {
        std::uint64_t visible = *reader->event_count();
        EXPECT_LE(visible, written.size());
        for (std::uint64_t i = 0; i < visible && i < written.size(); ++i)
            EXPECT_EQ(*reader->get(i), written[i]) << i;
        return visible;
    };
    ASSERT_TRUE(writer.flush().has_value());  // nothing to flush yet
    for (std::size_t round = 0; round < 6; ++round) {
        for (std::size_t n = 0; n < 40; ++n) {
            written.push_back(make_event(written.size(), size_of(random)));
            ASSERT_TRUE(writer.write(written.back()).has_value());
            check_visible();
        }
        ASSERT_TRUE(writer.flush().has_value());
        EXPECT_EQ(writer.unwritten_amount(), 0u);
        EXPECT_EQ(check_visible(), written.size()) << round;
        EXPECT_EQ(fs::file_size(dir / "0.bin"), capacity);  // still pre-allocated
    }
    ASSERT_TRUE(writer.flush().has_value());  // twice in a row: nothing new
    ASSERT_TRUE(writer.truncate().has_value());
    EXPECT_EQ(read_all(dir.path(), 0), written);
    EXPECT_EQ(fs::file_size(dir / "0.bin"), writer.last_event_offset());
}

TEST(ChunkFile, CapacityBoundary) {
    // Content starts at 8 + 2 = 10; an event is accepted while 10 + L < 100.
    struct Case {
        std::size_t length;
        bool fits;
    };
    for (Case c : {Case{89, true}, Case{90, false}, Case{1000, false}}) {
        TempDir dir;
        auto writer = open_writer(dir.path(), "mm", 100);
        EXPECT_EQ(writer.capacity(), 100u);
        EXPECT_EQ(writer.fits(c.length), c.fits) << c.length;
        auto written = writer.write(make_event(0, c.length));
        if (c.fits) {
            EXPECT_TRUE(written.has_value()) << c.length;
            EXPECT_EQ(writer.last_event_offset(), 10 + c.length);
        } else {
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error(), Kind::FullChunk);
            EXPECT_EQ(writer.last_event_offset(), 10u);  // nothing written
        }
    }
}

TEST(ChunkFile, FillingUpToCapacityThenFull) {
    TempDir dir;
    auto writer = open_writer(dir.path(), "", 50);  // content starts at 8
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(writer.write(make_event(i, 10)).has_value());
    EXPECT_EQ(writer.last_event_offset(), 48u);
    ASSERT_TRUE(writer.write(make_event(4, 1)).has_value());  // 49 < 50
    ASSERT_TRUE(writer.write(Bytes{}).has_value());           // 49 + 0 < 50
    EXPECT_EQ(writer.write(make_event(5, 1)).error(), Kind::FullChunk);
    ASSERT_TRUE(writer.truncate().has_value());
    EXPECT_EQ(read_all(dir.path(), 0).size(), 6u);
}

TEST(ChunkFile, MetadataOrderErrors) {
    TempDir dir;
    auto writer = WriteChunkFileBuilder().open(dir.path(), 0);
    ASSERT_TRUE(writer.has_value());
    EXPECT_EQ(writer->last_event_offset(), 0u);
    auto early = writer->write(make_event(0, 3));
    EXPECT_EQ(early.error(), Kind::MetadataMissing);

    ASSERT_TRUE(writer->write_metadata(Bytes{1, 2, 3}).has_value());
    EXPECT_EQ(writer->last_event_offset(), 11u);
    auto twice = writer->write_metadata(Bytes{4});
    EXPECT_EQ(twice.error(), Kind::MetadataAlreadyWritten);

    // The builder's metadata counts as written.
    auto with_metadata = WriteChunkFileBuilder().metadata("x").open(dir.path(), 1);
    EXPECT_EQ(with_metadata->write_metadata(Bytes{4}).error(), Kind::MetadataAlreadyWritten);
}

TEST(ChunkFile, TruncateTwiceAndWriteAfterTruncate) {
    TempDir dir;
    auto writer = open_writer(dir.path(), "meta");
    ASSERT_TRUE(writer.write(make_event(0, 300)).has_value());
    ASSERT_TRUE(writer.truncate().has_value());
    std::string first = testing_support::read_file(dir / "0.bin");
    ASSERT_TRUE(writer.truncate().has_value());
    EXPECT_EQ(testing_support::read_file(dir / "0.bin"), first);
    EXPECT_EQ(first.size(), 12u + 300);

    ASSERT_TRUE(writer.write(make_event(1, 20000)).has_value());
    ASSERT_TRUE(writer.write(make_event(2, 7)).has_value());
    ASSERT_TRUE(writer.truncate().has_value());
    EXPECT_EQ(fs::file_size(dir / "0.bin"), 12u + 300 + 20000 + 7);
    EXPECT_EQ(read_all(dir.path(), 0),
              (std::vector<Bytes>{make_event(0, 300), make_event(1, 20000), make_event(2, 7)}));
}

TEST(ChunkFile, DroppingTheWriterFinalisesTheChunk) {
    TempDir dir;
    {
        auto writer = open_writer(dir.path(), "meta");
        ASSERT_TRUE(writer.write(make_event(0, 10)).has_value());
        EXPECT_EQ(fs::file_size(dir / "0.bin"), WriteChunkFileBuilder::kDefaultCapacity);
        WriteChunkFile moved = std::move(writer);  // only the owner finalises
    }
    EXPECT_EQ(fs::file_size(dir / "0.bin"), 12u + 10);
    EXPECT_EQ(read_all(dir.path(), 0), std::vector<Bytes>{make_event(0, 10)});
}

TEST(ChunkFile, OpeningAnExistingChunkIsRefusedAndKeepsItsEvents) {
    TempDir dir;
    {
        auto writer = open_writer(dir.path(), "meta");
        ASSERT_TRUE(writer.write(make_event(0, 10)).has_value());
    }
    std::string data = testing_support::read_file(dir / "0.bin");
    std::string index = testing_support::read_file(dir / "0.idx");
    auto again = WriteChunkFileBuilder().metadata("other").open(dir.path(), 0);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), Kind::AlreadyExists);
    EXPECT_EQ(testing_support::read_file(dir / "0.bin"), data);
    EXPECT_EQ(testing_support::read_file(dir / "0.idx"), index);

    // A lone index file blocks the number too, and no data file is left behind.
    testing_support::write_file(dir / "1.idx", "");
    EXPECT_EQ(WriteChunkFileBuilder().open(dir.path(), 1).error(), Kind::AlreadyExists);
    EXPECT_FALSE(fs::exists(dir / "1.bin"));
}

TEST(ChunkFile, OpenErrors) {
    TempDir dir;
    EXPECT_EQ(WriteChunkFileBuilder().open(dir / "missing", 0).error(), Kind::InvalidPath);
    EXPECT_EQ(ReadChunkFile::open_with_index(dir.path(), 0).error(), Kind::InvalidPath);
    testing_support::write_file(dir / "0.bin", "");
    EXPECT_EQ(ReadChunkFile::open_with_index(dir.path(), 0).error(), Kind::InvalidPath);
    testing_support::write_file(dir / "1.idx", "");
    EXPECT_EQ(ReadChunkFile::open_with_index(dir.path(), 1).error(), Kind::InvalidPath);
}

// Beyond the index is a bad event number; an entry past the end of the data file is damage.
TEST(ChunkFile, ReadsBeyondTheIndexAreBadIndicesAndPastTheDataCorrupt) {
    TempDir dir;
    {
        auto writer = open_writer(dir.path(), "");
        ASSERT_TRUE(writer.write(Bytes{}).has_value());
    }
    auto reader = ReadChunkFile::open_with_index(dir.path(), 0);
    EXPECT_EQ(*reader->get(0), Bytes{});  // a zero-length event reads back empty
    EXPECT_EQ(reader->get(1).error(), Kind::IndexOutOfBounds);

    // An entry pointing past the end of the data file, and a torn entry at the end.
    testing_support::write_file(dir / "1.bin", std::string("\1\0\0\0\0\0\0\0abc", 11));
    testing_support::write_file(dir / "1.idx", std::string("\x08\0\0\0\x04\0\0\0\x08\0\0", 11));
    auto damaged = ReadChunkFile::open_with_index(dir.path(), 1);
    EXPECT_EQ(*damaged->event_count(), 1u);
    auto past_end = damaged->get(0);
    EXPECT_EQ(past_end.error().debug(),
              "CorruptChunk(chunk 1: index entry 0 names bytes 8 to 12, past the end of 1.bin "
              "(11 bytes))");
    EXPECT_EQ(damaged->get(1).error(), Kind::IndexOutOfBounds);
}

// A file system that refuses writes past 64 KiB: allocation and writes fail with WriteError
// carrying the cause for the caller to report, nothing already accepted is lost, and no index
// entry names bytes that are not in the file. Through the page cache and, where the temporary
// directory takes it, with direct I/O.
class ChunkFileWrites : public ::testing::TestWithParam<acq::DirectIo> {};

INSTANTIATE_TEST_SUITE_P(Paths, ChunkFileWrites,
                         ::testing::Values(acq::DirectIo::Auto, acq::DirectIo::Off),
                         [](const auto& info) {
                             return info.param == acq::DirectIo::Off ? "page_cache" : "direct";
                         });

TEST_P(ChunkFileWrites, WriteFailuresLoseNothingAccepted) {
    TempDir dir;
    auto open_writer = [&](const fs::path& directory, std::string_view metadata,
                           std::uint64_t capacity) {
        auto writer = WriteChunkFileBuilder()
                          .metadata(metadata)
                          .capacity(capacity)
                          .direct_io(GetParam())
                          .open(directory, 0);
        EXPECT_TRUE(writer.has_value()) << writer.error().debug();
        return std::move(*writer);
    };
    auto capture = testing_support::LogCapture::install();
    constexpr std::uint64_t kLimit = 64 * 1024;
    {
        auto unallocatable = open_writer(dir.path(), "meta", 1'000'000);
        const std::uint64_t content = unallocatable.last_event_offset();
        {
            testing_support::FileSizeLimit limit(kLimit);
            auto failed = unallocatable.write(make_event(0, 10));
            EXPECT_EQ(failed.error(), Kind::WriteError);
            EXPECT_EQ(failed.error().os_error, EFBIG);
            EXPECT_EQ(unallocatable.last_event_offset(), content);
        }
        // A failed pre-allocation is tried again by the next write, not taken as done.
        ASSERT_TRUE(unallocatable.write(make_event(0, 10)).has_value());
        EXPECT_EQ(fs::file_size(dir / "0.bin"), 1'000'000u);
    }
    fs::remove(dir / "0.bin");
    fs::remove(dir / "0.idx");
    {
        testing_support::FileSizeLimit limit(4);
        EXPECT_EQ(WriteChunkFileBuilder().metadata("meta").open(dir.path(), 0).error(),
                  Kind::CreationError);
    }
    EXPECT_FALSE(fs::exists(dir / "0.bin"));
    EXPECT_FALSE(fs::exists(dir / "0.idx"));

    // Room for what the direct path gathers before its first write, and for the events taken
    // while that write is in flight.
    auto writer = open_writer(dir.path(), "meta", 16'000'000);
    ASSERT_TRUE(writer.write(make_event(0, 1000)).has_value());  // allocates
    std::vector<Bytes> accepted = {make_event(0, 1000)};
    {
        testing_support::FileSizeLimit limit(kLimit);
        for (std::size_t n = 1;; ++n) {
            if (!testing_support::write_unless_full(writer, make_event(n, 1000 + n * 37), accepted))
                break;
            ASSERT_LT(n, 2000u) << "the limit never hit";
        }
        auto visible = read_all(dir.path(), 0);
        ASSERT_LE(visible.size(), accepted.size());
        for (std::size_t i = 0; i < visible.size(); ++i)
            EXPECT_EQ(visible[i], accepted[i]);
        // Events after the last full block wait in the buffer, which cannot be flushed now.
        ASSERT_GT(writer.last_event_offset(), kLimit);
        auto truncated = writer.truncate();
        EXPECT_EQ(truncated.error(), Kind::WriteError);
        EXPECT_EQ(truncated.error().os_error, EFBIG);
    }
    ASSERT_TRUE(writer.truncate().has_value());
    EXPECT_EQ(read_all(dir.path(), 0), accepted);
    // The writer leaves reporting to its caller, which knows what the failure cost.
    capture->uninstall();
    for (const auto& event : capture->events())
        EXPECT_NE(event.level, logging::Level::Error) << event.message;
}

TEST(ChunkFile, LogsAllocationAndFinalising) {
    TempDir dir;
    auto capture = testing_support::LogCapture::install();
    {
        auto writer = open_writer(dir.path(), "meta", 123'456'789);
        ASSERT_TRUE(writer.write(make_event(0, 1)).has_value());
        ASSERT_TRUE(writer.write(make_event(1, 1)).has_value());
    }
    capture->uninstall();
    std::vector<std::string> seen;
    for (const auto& event : capture->events()) {
        EXPECT_EQ(event.level, logging::Level::Debug);
        EXPECT_EQ(event.target, "veskacq::chunk_file");
        seen.push_back(event.span_name + ": " + event.message);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"allocate: Allocating chunk with capacity 123 MB",
                                              "truncate: Finalizing chunk"}));
}

}  // namespace
