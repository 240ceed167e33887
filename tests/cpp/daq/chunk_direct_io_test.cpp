// The direct-I/O path of the chunk writer against the page-cache path: the same events give the
// same files, readers see them while the chunk is written, a file system without direct I/O
// falls back, and a full disk is reported as on the page-cache path. The test's temporary
// directory may be tmpfs, so the direct path runs in a directory on the build tree's disk.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "acq/storage/acquisition.hpp"
#include "acq/storage/chunk_file.hpp"
#include "acq/storage/chunk_tail.hpp"
#include "acq/storage/direct_appender.hpp"
#include "acq/storage/directory_handle.hpp"
#include "daq/workers/packager_packages.hpp"
#include "daq/workers/storager_recorder.hpp"
#include "pipeline_support.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/write_until_full.hpp"

namespace {

namespace fs = std::filesystem;
using acq::DirectIo;
using acq::WriteChunkFile;
using acq::WriteChunkFileBuilder;
using Bytes = std::vector<std::uint8_t>;
using Kind = acq::AcquisitionError::Kind;
using testing_support::read_file;
using namespace std::chrono_literals;

constexpr std::string_view kMetadata = "params: {}\n";

// How many lines of `level` the capture holds with exactly `message`.
std::size_t lines_logged(const testing_support::LogCapture& log, logging::Level level,
                         std::string_view message) {
    const auto& lines = log.events();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(),
        [&](const auto& line) { return line.level == level && line.message == message; }));
}

// A fresh directory below `parent`, removed with its content afterwards.
class DirectoryBelow {
  public:
    DirectoryBelow(const fs::path& parent, std::string_view kind) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = parent /
                fmt::format("{}.{}.{}.{}", test->test_suite_name(), test->name(), kind, ::getpid());
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~DirectoryBelow() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// True when files in `directory` can be written with direct I/O.
bool takes_direct_io(const fs::path& directory) {
    auto writer = WriteChunkFileBuilder().metadata(kMetadata).open(directory, 999);
    const bool direct = writer && writer->direct();
    writer = std::unexpected(acq::AcquisitionError(Kind::InvalidPath));  // closes the files
    fs::remove(acq::chunk_data_path(directory, 999));
    fs::remove(acq::chunk_index_path(directory, 999));
    return direct;
}

bool is_tmpfs(const fs::path& directory) {
    struct statfs status {};
    return ::statfs(directory.c_str(), &status) == 0 && status.f_type == TMPFS_MAGIC;
}

// Events as the package worker cuts them from a random board stream over a small alphabet
// (empty and tiny events among them), then a few large ones that span the direct path's
// buffer.
std::vector<Bytes> oracle_events(std::mt19937& random) {
    const Bytes alphabet = {0xF1, 0xF2, 0xF3, 0xF4, 0xFA, 0xFB, 0x00};
    const daq::workers::packager::PackagerConfig config{"kelvicv3", {0xF1, 0xF2}, {0xFA, 0xFB}};
    Bytes stream(200'000);
    for (auto& byte : stream)
        byte = alphabet[random() % alphabet.size()];
    auto cut = daq::workers::packager::packages(stream, config, 0);
    std::vector<Bytes> events = std::move(cut.events);
    for (std::size_t size : {std::size_t{5} << 20, std::size_t{70'000}, std::size_t{3} << 20})
        events.push_back(pipeline_support::filler(size, static_cast<std::uint8_t>(size)));
    for (int i = 0; i < 3000; ++i)
        events.push_back(
            pipeline_support::filler(1 + random() % 9000, static_cast<std::uint8_t>(i)));
    return events;
}

// The events lying back to back, as a batch carries them.
struct Batch {
    Bytes bytes;
    std::vector<std::uint64_t> sizes;
};

std::vector<Batch> in_batches(const std::vector<Bytes>& events, std::mt19937& random) {
    std::vector<Batch> batches;
    for (std::size_t i = 0; i < events.size();) {
        Batch batch;
        for (std::size_t n = 1 + random() % 300; n > 0 && i < events.size(); --n, ++i) {
            batch.bytes.insert(batch.bytes.end(), events[i].begin(), events[i].end());
            batch.sizes.push_back(events[i].size());
        }
        batches.push_back(std::move(batch));
    }
    return batches;
}

acq::Acquisition make_acquisition(const fs::path& path) {
    fs::create_directories(path);
    testing_support::write_file(path / "metadata.yml", kMetadata);
    return *acq::Acquisition::open(path);
}

WriteChunkFile open_chunk(const fs::path& run, DirectIo mode) {
    fs::create_directories(run);
    auto writer =
        WriteChunkFileBuilder().metadata(kMetadata).capacity(64 << 20).direct_io(mode).open(run, 0);
    EXPECT_TRUE(writer.has_value()) << writer.error().debug();
    return std::move(*writer);
}

class ChunkDirectIo : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!takes_direct_io(disk_.path()))
            GTEST_SKIP() << "the build tree's file system (" << disk_.path()
                         << ") takes no direct I/O: the direct path cannot be exercised here";
    }

    DirectoryBelow disk_{VESK_TEST_DISK_DIR, "disk"};
};

// The same batches through both writers, with flushes and a truncate between them: after each
// flush a reader of the acquisition sees exactly the events written so far, on both paths;
// at the end the data and index files are the same byte for byte, the index names the oracle's
// events, and the data file ends at its last event.
TEST_F(ChunkDirectIo, StoresWhatThePageCachePathStoresAndReadersSeeItMidWrite) {
    std::mt19937 random(20270103);
    const std::vector<Bytes> events = oracle_events(random);
    const std::vector<Batch> batches = in_batches(events, random);
    const fs::path runs[] = {disk_.path() / "direct", disk_.path() / "buffered"};
    std::vector<acq::Acquisition> readers;
    std::vector<WriteChunkFile> writers;
    for (const fs::path& run : runs)
        readers.push_back(make_acquisition(run));
    writers.push_back(open_chunk(runs[0], DirectIo::Auto));
    writers.push_back(open_chunk(runs[1], DirectIo::Off));
    ASSERT_TRUE(writers[0].direct());
    ASSERT_FALSE(writers[1].direct());

    std::size_t written = 0;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        for (WriteChunkFile& writer : writers) {
            auto appended = writer.write_events(batches[b].bytes, batches[b].sizes);
            ASSERT_TRUE(appended.has_value()) << appended.error().debug();
            ASSERT_EQ(*appended, batches[b].sizes.size());
        }
        written += batches[b].sizes.size();
        for (acq::Acquisition& reader : readers) {
            // Events visible before a flush are a prefix of what was written.
            const std::uint64_t visible = reader.len().value_or(0);
            ASSERT_LE(visible, written);
            if (visible > 0) {
                ASSERT_EQ(*reader.get(visible - 1), events[visible - 1]);
            }
        }
        if (b % 7 != 3)
            continue;
        for (std::size_t w = 0; w < writers.size(); ++w) {
            ASSERT_TRUE((b % 14 == 3 ? writers[w].flush() : writers[w].truncate()).has_value());
            ASSERT_EQ(readers[w].len().value_or(0), written) << runs[w];
            for (std::uint64_t i : {std::uint64_t{0}, written / 2, written - 1})
                ASSERT_EQ(*readers[w].get(i), events[i]) << runs[w] << " event " << i;
        }
    }
    for (WriteChunkFile& writer : writers) {
        ASSERT_TRUE(writer.truncate().has_value());
        EXPECT_EQ(fs::file_size(acq::chunk_data_path(runs[0], 0)), writers[0].last_event_offset());
    }
    const std::string data = read_file(acq::chunk_data_path(runs[0], 0));
    EXPECT_TRUE(data == read_file(acq::chunk_data_path(runs[1], 0)));
    EXPECT_TRUE(read_file(acq::chunk_index_path(runs[0], 0)) ==
                read_file(acq::chunk_index_path(runs[1], 0)));
    auto chunk = *acq::ReadChunkFile::open_with_index(runs[0], 0);
    ASSERT_EQ(*chunk.event_count(), events.size());
    auto entries = *chunk.entries(0, events.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    for (std::size_t i = 0; i < events.size(); ++i)
        ASSERT_TRUE(std::equal(events[i].begin(), events[i].end(), bytes + entries[i].offset))
            << "event " << i;
    EXPECT_EQ(entries.back().end(), data.size());
}

// Padding written for a partial block is zeros past the last event and never indexed; a chunk
// left unfinished (the writer abandoned, as by a crash) is cut back to its last event.
TEST_F(ChunkDirectIo, PaddingIsNeverAnEventAndAnUnfinishedChunkIsCutBack) {
    const fs::path run = disk_.path() / "run";
    auto reader = make_acquisition(run);
    auto writer = open_chunk(run, DirectIo::Auto);
    const Bytes event = pipeline_support::filler(5000, 9);
    ASSERT_TRUE(writer.write(event).has_value());
    ASSERT_TRUE(writer.flush().has_value());
    const std::string data = read_file(acq::chunk_data_path(run, 0));
    const std::uint64_t end = writer.last_event_offset();
    EXPECT_EQ(data.size(), std::size_t{64} << 20);  // pre-allocated
    EXPECT_TRUE(std::all_of(data.begin() + static_cast<std::ptrdiff_t>(end), data.end(),
                            [](char byte) { return byte == 0; }));
    EXPECT_EQ(reader.len().value_or(0), 1u);
    writer.abandon();
    auto directory = *acq::DirectoryHandle::open(run, acq::Resolve::Plain);
    EXPECT_EQ(acq::cut_unfinished_tail(directory, 0).value_or(0), (std::uint64_t{64} << 20) - end);
    EXPECT_EQ(fs::file_size(acq::chunk_data_path(run, 0)), end);
    EXPECT_EQ(*reader.get(0), event);
}

// A disk that fills up (a file size limit, aligned or not) fails the write that meets it with
// EFBIG, also for a write whose buffer had to start anew; nothing accepted is lost, no entry
// names bytes that are not in the file, and writing resumes once there is room.
TEST_F(ChunkDirectIo, AFullDiskIsReportedAndLosesNothingAccepted) {
    // The fifth event, of 5 MB, starts near 6 MB and crosses the end of the first buffer: the
    // limits fail the first buffer's write whole or cut short (unaligned), or the next buffer's
    // write. The writes run behind the appends, so the failure fails a later append.
    constexpr std::uint64_t kBufferEnd = acq::DirectAppender::kBufferSize;
    for (std::uint64_t limit :
         {kBufferEnd - (std::uint64_t{2} << 20), kBufferEnd - 100'000, kBufferEnd + 100'000}) {
        SCOPED_TRACE(limit);
        const fs::path run = disk_.path() / fmt::format("run{}", limit);
        auto reader = make_acquisition(run);
        auto writer = open_chunk(run, DirectIo::Auto);
        std::vector<Bytes> accepted = {pipeline_support::filler(100, 1)};
        ASSERT_TRUE(writer.write(accepted.front()).has_value());  // pre-allocates 64 MiB
        {
            testing_support::FileSizeLimit full(limit);
            for (std::uint8_t n = 0;; ++n) {
                ASSERT_LT(n, 20) << "the limit never hit";
                const std::size_t size = n == 4 ? 5'000'000 : 1'500'000 + n * 1111u;
                if (!testing_support::write_unless_full(writer, pipeline_support::filler(size, n),
                                                        accepted))
                    break;
            }
            const std::uint64_t visible = reader.len().value_or(0);
            ASSERT_LE(visible, accepted.size());
            for (std::uint64_t i = 0; i < visible; ++i)
                ASSERT_EQ(*reader.get(i), accepted[i]);
        }
        Bytes after = pipeline_support::filler(3000, 77);
        ASSERT_TRUE(writer.write(after).has_value());
        accepted.push_back(after);
        ASSERT_TRUE(writer.truncate().has_value());
        ASSERT_EQ(reader.len().value_or(0), accepted.size());
        for (std::size_t i = 0; i < accepted.size(); ++i)
            ASSERT_EQ(*reader.get(i), accepted[i]) << "event " << i;
        EXPECT_EQ(fs::file_size(acq::chunk_data_path(run, 0)), writer.last_event_offset());
    }
}

// Event `i` of the tests below that write several buffers' worth: sizes from 1 byte to 60 KB.
Bytes numbered_event(std::uint64_t i) {
    return pipeline_support::filler(1 + (i * 7919) % 60'000, static_cast<std::uint8_t>(i * 13));
}

// The writes run on the appender's own thread, behind the appends: a reader on another thread,
// polling the index while several buffers are in flight, never finds an entry whose bytes are
// not yet in the data file, and sees events well before the end.
TEST_F(ChunkDirectIo, TheIndexNeverRunsAheadOfTheWritesInFlight) {
    const fs::path run = disk_.path() / "run";
    auto reader = make_acquisition(run);
    auto writer = open_chunk(run, DirectIo::Auto);
    ASSERT_TRUE(writer.direct());
    std::atomic<bool> writing = true;
    std::atomic<std::uint64_t> seen_mid_write = 0;
    std::thread checker([&] {
        std::uint64_t checked = 0;
        while (writing.load()) {
            const std::uint64_t visible = reader.len().value_or(0);
            for (; checked < visible; ++checked)
                ASSERT_EQ(*reader.get(checked), numbered_event(checked)) << "event " << checked;
            seen_mid_write = checked;
        }
    });
    std::uint64_t written = 0;
    for (std::uint64_t bytes = 0; bytes < 5 * acq::DirectAppender::kBufferSize; ++written) {
        const Bytes event = numbered_event(written);
        ASSERT_TRUE(writer.write(event).has_value());
        bytes += event.size();
    }
    writing = false;
    checker.join();
    EXPECT_GT(seen_mid_write.load(), 0u);
    ASSERT_TRUE(writer.truncate().has_value());
    ASSERT_EQ(reader.len().value_or(0), written);
    for (std::uint64_t i = 0; i < written; i += 97)
        ASSERT_EQ(*reader.get(i), numbered_event(i)) << "event " << i;
}

// Finalising right after appends that left several writes in flight waits for them and cuts
// the file to its last event; abandoning (the directory gone) closes the files without waiting
// for the writes not yet started, and what the index names is intact.
TEST_F(ChunkDirectIo, FinalisingOrAbandoningWithWritesInFlight) {
    for (const bool abandon : {false, true}) {
        SCOPED_TRACE(abandon ? "abandoned" : "finalised");
        const fs::path run = disk_.path() / (abandon ? "abandoned" : "finalised");
        auto reader = make_acquisition(run);
        std::uint64_t written = 0;
        {
            auto writer = open_chunk(run, DirectIo::Auto);
            for (std::uint64_t bytes = 0;
                 bytes < (acq::DirectAppender::kBuffers + 1) * acq::DirectAppender::kBufferSize;
                 ++written) {
                const Bytes event = numbered_event(written);
                ASSERT_TRUE(writer.write(event).has_value());
                bytes += event.size();
            }
            if (abandon)
                writer.abandon();
        }
        const std::uint64_t visible = reader.len().value_or(0);
        if (abandon) {
            ASSERT_LE(visible, written);
            auto directory = *acq::DirectoryHandle::open(run, acq::Resolve::Plain);
            ASSERT_TRUE(acq::cut_unfinished_tail(directory, 0).has_value());
        } else {
            ASSERT_EQ(visible, written);
        }
        for (std::uint64_t i = 0; i < visible; ++i)
            ASSERT_EQ(*reader.get(i), numbered_event(i)) << "event " << i;
        auto chunk = *acq::ReadChunkFile::open_with_index(run, 0);
        if (visible > 0) {
            EXPECT_EQ(fs::file_size(acq::chunk_data_path(run, 0)),
                      chunk.entries(visible - 1, 1)->front().end());
        }
    }
}

// A sync cycle on the direct path covers every event written when it began; the events written
// while it is open wait for its end to enter the index, even past many buffers and the writes
// they start, and a long run of them ends the cycle early rather than growing without bound.
// Finalising with a cycle open waits for it and shows every event.
TEST_F(ChunkDirectIo, EventsWrittenDuringASyncCycleWaitForItsEnd) {
    const fs::path run = disk_.path() / "run";
    auto reader = make_acquisition(run);
    auto writer = open_chunk(run, DirectIo::Auto);
    ASSERT_TRUE(writer.direct());
    std::uint64_t written = 0;
    auto write_bytes = [&](std::uint64_t amount) {
        for (std::uint64_t bytes = 0; bytes < amount; ++written) {
            const Bytes event = numbered_event(written);
            ASSERT_TRUE(writer.write(event).has_value());
            bytes += event.size();
        }
    };
    write_bytes(acq::DirectAppender::kBufferSize / 2);
    ASSERT_TRUE(writer.begin_sync().has_value());
    const std::uint64_t covered = written;
    EXPECT_EQ(reader.len().value_or(0), covered);
    write_bytes(2 * acq::DirectAppender::kBufferSize);
    ASSERT_TRUE(writer.flush().has_value());
    EXPECT_TRUE(writer.sync_in_flight());
    EXPECT_EQ(reader.len().value_or(0), covered);
    ASSERT_TRUE(writer.end_sync().has_value());
    EXPECT_EQ(writer.events_synced(), covered);
    ASSERT_TRUE(writer.write_ready_index().has_value());
    EXPECT_EQ(reader.len().value_or(0), written);
    // Empty events fill no buffer: only their number bounds what a cycle holds back.
    ASSERT_TRUE(writer.begin_sync().has_value());
    const Bytes none;
    std::uint64_t empties = 0;
    for (; writer.sync_in_flight() && empties < 10'000'000; ++empties)
        ASSERT_TRUE(writer.write(none).has_value());
    EXPECT_FALSE(writer.sync_in_flight()) << "the cycle held " << empties << " entries";
    EXPECT_EQ(writer.events_synced(), written);
    written += empties;
    ASSERT_TRUE(writer.begin_sync().has_value());
    write_bytes(1000);
    ASSERT_TRUE(writer.truncate().has_value());
    EXPECT_FALSE(writer.sync_in_flight());
    ASSERT_EQ(reader.len().value_or(0), written);
    for (std::uint64_t i = 0; i < covered; i += 97)
        ASSERT_EQ(*reader.get(i), numbered_event(i)) << "event " << i;
    EXPECT_EQ(*reader.get(written - 1), numbered_event(written - 1));
}

// A write failing on the writer thread, after its events were accepted, fails a later batch
// in the recorder, which reports it once and counts what it could not take; once there is room
// the accepted events are written. In the end every event is either stored intact, in order,
// or counted as lost, and the counts match the files.
TEST_F(ChunkDirectIo, AWriteFailingBehindTheRecorderLosesNothingAccepted) {
    const fs::path run = disk_.path() / "run";
    auto log = testing_support::LogCapture::install();
    auto stats = daq::workers::make_pipeline_stats();
    logging::Span span{daq::workers::kStoragerTarget, "run_storager_impl", {}, nullptr, false};
    std::uint64_t offered = 0;
    const auto store = [&](daq::workers::storager::ChunkRecorder& recorder) {
        std::vector<Bytes> batch;
        for (int n = 0; n < 40; ++n)
            batch.push_back(numbered_event(offered++));
        recorder.store(std::vector{pipeline_support::batch_of(batch)},
                       std::chrono::steady_clock::now());
    };
    const auto lost = [&] {
        return stats->events_dropped[std::to_underlying(daq::workers::EventDrop::WriteFailed)]
            .load();
    };
    {
        daq::workers::storager::StorageSettings settings{std::uint64_t{256} << 20};
        daq::workers::storager::ChunkRecorder recorder(make_acquisition(run), settings, *stats,
                                                       span, std::chrono::steady_clock::now());
        store(recorder);  // pre-allocates the chunk
        {
            testing_support::FileSizeLimit full(3 * acq::DirectAppender::kBufferSize + 12345);
            for (int batch = 0; batch < 400 && lost() < 200; ++batch)
                store(recorder);
            ASSERT_GE(lost(), 200u) << "the limit never failed a batch";
        }
        for (int batch = 0; batch < 20; ++batch)
            store(recorder);
    }
    EXPECT_EQ(lines_logged(*log, logging::Level::Error,
                           "Failed to write data to chunk 0: WriteError: File too large (EFBIG, "
                           "os error 27)"),
              1);
    log->uninstall();
    auto acquisition = *acq::Acquisition::open(run);
    const std::uint64_t stored = acquisition.len().value_or(0);
    EXPECT_EQ(stored, stats->events_stored.load());
    EXPECT_EQ(stored + lost(), offered);
    // The stored events are the offered ones in order, those lost left out.
    std::uint64_t next = 0;
    for (std::uint64_t i = 0; i < stored; ++i) {
        const Bytes event = *acquisition.get(i);
        while (next < offered && numbered_event(next) != event)
            ++next;
        ASSERT_LT(next, offered) << "stored event " << i
                                 << " was never offered after the one before";
        ++next;
    }
}

// On tmpfs, which reports no direct I/O, chunks go through the page cache with the same
// content, and the storage thread says so once per output however many chunks it opens.
TEST(ChunkDirectIoFallback, TmpfsGetsThePageCachePathLoggedOncePerOutput) {
    const fs::path shm = "/dev/shm";
    if (!fs::is_directory(shm) || !is_tmpfs(shm) || ::access(shm.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no writable tmpfs at /dev/shm: the fallback cannot be exercised here";
    DirectoryBelow memory(shm, "tmpfs");
    auto log = testing_support::LogCapture::install();
    const fs::path run = memory.path() / "run";
    auto stats = daq::workers::make_pipeline_stats();
    logging::Span span{daq::workers::kStoragerTarget, "run_storager_impl", {}, nullptr, false};
    std::vector<Bytes> events;
    for (std::uint8_t n = 0; n < 40; ++n)
        events.push_back(pipeline_support::filler(3000 + n, n));
    {
        daq::workers::storager::StorageSettings settings{10'000};  // three events per chunk
        daq::workers::storager::ChunkRecorder recorder(make_acquisition(run), settings, *stats,
                                                       span, std::chrono::steady_clock::now());
        for (const Bytes& event : events)
            recorder.store(std::vector{pipeline_support::batch_of({event})},
                           std::chrono::steady_clock::now());
        ASSERT_GT(recorder.next_chunk(), 10u);
    }
    auto acquisition = *acq::Acquisition::open(run);
    ASSERT_EQ(acquisition.len().value_or(0), events.size());
    for (std::size_t i = 0; i < events.size(); ++i)
        ASSERT_EQ(*acquisition.get(i), events[i]);
    EXPECT_EQ(lines_logged(*log, logging::Level::Info,
                           "Chunks of \"run\" are written through the page cache: its file "
                           "system refuses direct I/O (Invalid argument (EINVAL, os error 22))"),
              1);
    log->uninstall();

    auto writer = open_chunk(memory.path() / "direct", DirectIo::Auto);
    EXPECT_FALSE(writer.direct());
    EXPECT_EQ(writer.direct_io_refusal(), EINVAL);
    EXPECT_EQ(open_chunk(memory.path() / "off", DirectIo::Off).direct_io_refusal(), 0);
}

}  // namespace
