/*
 * Exercises acquisitions on a real file system, addressed by plain paths: creating, opening,
 * counting and reading events, misc data, sizes, moves and listing. Each test works in its own
 * temporary directory, creates the acquisition through the API, and then places chunks, FIFOs,
 * links or stray files directly in its directory to see what a handle makes of them. Events are
 * numbered across chunks, and an event's bytes follow from its number, so a read can be checked
 * without keeping what was written. Tests that check log output install a capture before the call
 * in question and uninstall it afterwards.
 */
#include "acq/storage/acquisition.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acq/storage/chunk_file.hpp"
#include "acq/storage/event_cursor.hpp"
#include "acq/storage/regular_file.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using acq::Acquisition;
using acq::AcquisitionError;
using acq::MetadataError;
using acq::MiscData;
using acq::MiscDataKind;
using Bytes = std::vector<std::uint8_t>;
using Kind = AcquisitionError::Kind;
using testing_support::TempDir;

// The create test compares the stored file with this text byte for byte after parsing and writing
// it out again, so it must keep the exact form the serializer produces, including key order,
// indentation and the final newline. The size test also uses its length.
constexpr const char* kMetadataYaml = R"(params:
  model: kelvicv3
  channels: 4
  windows: 512
  samples: 64
  chanmask: 3072
registers:
  a: 1
)";

// Dereferences the parse result unchecked, so the text above must stay valid metadata.
acq::Metadata sample_metadata() {
    return *acq::Metadata::from_yaml(kMetadataYaml);
}

// Length and content both depend on the number: event 3 is four bytes of 3, event 4 five bytes of
// 4, event 5 a single byte of 5. Neighbouring events therefore differ in both, which exposes a
// lookup that is off by one. No event is empty, since the length runs from 1 to 5.
Bytes make_event(std::size_t n) {
    return Bytes(n % 5 + 1, static_cast<std::uint8_t>(n));
}

// Writes chunk `chunk` holding `count` events numbered from `first`.
void write_chunk(const fs::path& directory, std::uint64_t chunk, std::size_t first,
                 std::size_t count) {
    // The writer lives until the helper returns. A failed assertion here leaves only the helper,
    // not the calling test, which then goes on with an incomplete chunk.
    auto writer = acq::WriteChunkFileBuilder().metadata("meta").open(directory, chunk);
    ASSERT_TRUE(writer.has_value()) << writer.error().debug();
    // The chunk number and `first` are independent, so callers must pass the total of the earlier
    // chunks for event n to be found at index n. A `count` of 0 still opens the chunk but writes
    // no event to it.
    for (std::size_t n = first; n < first + count; ++n)
        ASSERT_TRUE(writer->write(make_event(n)).has_value());
}

TEST(Acquisition, CreateWritesMetadataAndOpens) {
    TempDir dir;
    auto capture = testing_support::LogCapture::install();
    auto created = Acquisition::create(dir / "run1", sample_metadata());
    // The capture spans the create call alone, which is why exactly one event is expected below;
    // another log line inside create would break that count.
    capture->uninstall();
    ASSERT_TRUE(created.has_value()) << created.error().debug();
    EXPECT_EQ(created->name(), "run1");
    EXPECT_EQ(created->path(), dir / "run1");
    EXPECT_EQ(*created->metadata_str(), kMetadataYaml);
    EXPECT_EQ(created->metadata()->params.find("chanmask").as<int>(), 3072);
    EXPECT_EQ(*created->len(), 0u);
    EXPECT_EQ(created->chunk_count(), 0u);
    EXPECT_EQ(created->get(0).error(), Kind::IndexOutOfBounds);

    auto events = capture->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, logging::Level::Debug);
    EXPECT_EQ(events[0].target, "veskacq::acquisition");
    EXPECT_EQ(events[0].span_name, "create");
    EXPECT_EQ(events[0].message, "Creating acquisition: \"" + (dir / "run1").string() + "\"");

    // With a trailing slash, std::filesystem reports an empty filename for the path, so the name
    // cannot simply be taken from the path as given.
    auto opened = Acquisition::open(dir / "run1/");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->name(), "run1");
}

TEST(Acquisition, CreateErrors) {
    TempDir dir;
    // This directory has no metadata.yml and so is no acquisition, yet its name still counts as
    // taken. The refusal must neither add metadata to it nor touch the file already there.
    fs::create_directory(dir / "taken");
    testing_support::write_file(dir / "taken" / "keep", "x");
    auto capture = testing_support::LogCapture::install();
    auto taken = Acquisition::create(dir / "taken", sample_metadata());
    capture->uninstall();
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), Kind::AlreadyExists);
    EXPECT_EQ(capture->error_in_span("create"), "already exists");
    EXPECT_FALSE(fs::exists(dir / "taken" / "metadata.yml"));
    EXPECT_EQ(testing_support::read_file(dir / "taken" / "keep"), "x");

    // A missing parent is refused rather than created along the way.
    EXPECT_EQ(Acquisition::create(dir / "missing" / "run", sample_metadata()).error(),
              Kind::InvalidPath);
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // metadata.yml cannot be written: nothing is left, so the name can be created later.
    {
        // The limit holds only within this block, so the last create of the test can write again
        // under the same name.
        testing_support::FileSizeLimit limit(0);
        EXPECT_EQ(Acquisition::create(dir / "full", sample_metadata()).error(),
                  Kind::CreationError);
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // The whole listing is compared, so a leftover under a temporary name would fail as well as a
    // partial "full".
    EXPECT_EQ(left, (std::vector<std::string>{"taken"}));
    EXPECT_TRUE(Acquisition::create(dir / "full", sample_metadata()).has_value());
}

TEST(Acquisition, OpenNeedsADirectoryWithMetadataEntry) {
    TempDir dir;
    fs::create_directories(dir / "plain");
    testing_support::write_file(dir / "file", "");
    // Here metadata.yml is a directory. Opening asks only that an entry of that name exists, so
    // "odd" opens, and its unreadable metadata shows up only when it is asked for.
    fs::create_directories(dir / "odd" / "metadata.yml");
    struct Case {
        const char* name;
        bool is_acquisition;
    };
    for (Case c :
         {Case{"missing", false}, Case{"file", false}, Case{"plain", false}, Case{"odd", true}}) {
        EXPECT_EQ(acq::is_acquisition(dir / c.name), c.is_acquisition) << c.name;
        auto opened = Acquisition::open(dir / c.name);
        EXPECT_EQ(opened.has_value(), c.is_acquisition) << c.name;
        if (!opened) {
            EXPECT_EQ(opened.error(), Kind::InvalidPath);
        }
    }
}

TEST(Acquisition, UnreadableMetadata) {
    TempDir dir;
    fs::create_directories(dir / "odd" / "metadata.yml");
    auto odd = *Acquisition::open(dir / "odd");
    auto text = odd.metadata_str();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), Kind::AccessError);
    EXPECT_EQ(text.error().debug(), "AccessError(failed to read metadata)");
    // The same obstacle surfaces as AccessError from metadata_str but as InvalidFormat from
    // metadata, which has its own error type. Text that can be read but is broken YAML, like the
    // unclosed bracket below, gives Serialization instead.
    EXPECT_EQ(odd.metadata().error(), MetadataError::Kind::InvalidFormat);

    fs::create_directories(dir / "bad");
    testing_support::write_file(dir / "bad" / "metadata.yml", "params: [1\n");
    auto bad = Acquisition::open(dir / "bad")->metadata();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), MetadataError::Kind::Serialization);
}

// FIFOs that nobody writes to or reads from: opening one for I/O would wait for a peer forever.
TEST(Acquisition, FilesThatAreNotRegularAreRefusedWithoutWaiting) {
    TempDir dir;
    auto acquisition = *Acquisition::create(dir / "run", sample_metadata());
    write_chunk(acquisition.path(), 0, 0, 2);
    // Both file names of chunk 1 exist, but as FIFOs, so the sequence ends after chunk 0 and its
    // two events.
    ASSERT_EQ(::mkfifo(acq::chunk_data_path(acquisition.path(), 1).c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(acq::chunk_index_path(acquisition.path(), 1).c_str(), 0600), 0);
    EXPECT_EQ(acquisition.chunk_count(), 1u);
    EXPECT_EQ(*acquisition.len(), 2u);
    EXPECT_EQ(acquisition.get(2).error(), Kind::IndexOutOfBounds);

    const fs::path misc = acquisition.path() / "readout_metadata";
    ASSERT_EQ(::mkfifo(misc.c_str(), 0600), 0);
    EXPECT_EQ(acquisition.misc_data(MiscDataKind::ReadoutMetadata).error().debug(),
              "AccessError(Invalid argument (os error 22))");
    EXPECT_EQ(acquisition.set_misc_data({MiscDataKind::ReadoutMetadata, Bytes{1}}).error(),
              Kind::WriteError);
    // The refused write must also leave the FIFO in place rather than put a regular file there.
    EXPECT_TRUE(fs::is_fifo(misc));

    fs::remove(acquisition.path() / "metadata.yml");
    ASSERT_EQ(::mkfifo((acquisition.path() / "metadata.yml").c_str(), 0600), 0);
    EXPECT_EQ(acquisition.metadata_str().error(), Kind::AccessError);
    EXPECT_EQ(acquisition.metadata().error(), MetadataError::Kind::InvalidFormat);

    // A device is refused with EINVAL and a directory with EISDIR, so callers can tell the two
    // apart.
    EXPECT_EQ(acq::open_regular_file("/dev/null").error(), EINVAL);
    EXPECT_EQ(acq::open_regular_file(dir.path()).error(), EISDIR);
    EXPECT_EQ(acq::create_regular_file("/dev/null").error(), EINVAL);
}

TEST(Acquisition, EventsAreCountedOverTheChunkSequence) {
    TempDir dir;
    auto acquisition = *Acquisition::create(dir / "run", sample_metadata());
    write_chunk(acquisition.path(), 0, 0, 3);
    // An empty chunk in the middle counts as a chunk and does not end the sequence: indices 0 to 2
    // lie in chunk 0, and 3 to 6 in chunk 2.
    write_chunk(acquisition.path(), 1, 3, 0);
    write_chunk(acquisition.path(), 2, 3, 4);
    EXPECT_EQ(acquisition.chunk_count(), 3u);
    ASSERT_EQ(*acquisition.len(), 7u);
    for (std::size_t n = 0; n < 7; ++n)
        EXPECT_EQ(*acquisition.get(n), make_event(n)) << n;
    auto beyond = acquisition.get(7);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error(), Kind::IndexOutOfBounds);
}

TEST(Acquisition, CursorCountsLikeLenWhileChunksAreWritten) {
    TempDir dir;
    auto acquisition = *Acquisition::create(dir / "run", sample_metadata());
    auto known = std::make_shared<acq::ChunkStarts>();
    // Each call builds a new cursor, so whatever carries over from one count to the next does so
    // through `known`.
    auto counted = [&] { return *acq::EventCursor(acquisition.path(), known).count(); };
    EXPECT_EQ(counted(), 0u);

    write_chunk(acquisition.path(), 0, 0, 3);
    write_chunk(acquisition.path(), 1, 3, 0);
    auto opened = acq::WriteChunkFileBuilder().metadata("meta").open(acquisition.path(), 2);
    ASSERT_TRUE(opened.has_value());
    // Kept in an optional so that chunk 2 stays open for appending while it is counted, and can be
    // closed later by reset.
    std::optional<acq::WriteChunkFile> open_chunk(std::move(*opened));
    ASSERT_TRUE(open_chunk->write(make_event(3)).has_value());
    // Flushed so that the event is in the file before a separate reader counts it.
    ASSERT_TRUE(open_chunk->flush().has_value());
    EXPECT_EQ(counted(), *acquisition.len());
    EXPECT_EQ(counted(), 4u);

    // Once the directory has settled, the starts are shared and only the last chunk is read
    // again: an event appended to it is still counted.
    std::this_thread::sleep_for(acq::kStampSettling + std::chrono::milliseconds(200));
    EXPECT_EQ(counted(), 4u);
    // Appending to an existing file leaves the directory's modification time alone, so an
    // unchanged directory does not prove that the last chunk is unchanged.
    ASSERT_TRUE(open_chunk->write(make_event(4)).has_value());
    ASSERT_TRUE(open_chunk->flush().has_value());
    EXPECT_EQ(counted(), 5u);
    // Index 4 is the second event of chunk 2, after three events in chunk 0 and none in chunk 1.
    EXPECT_EQ(*acq::EventCursor(acquisition.path(), known).get(4), make_event(4));

    // A new chunk changes the directory: counted from the start again.
    open_chunk.reset();
    write_chunk(acquisition.path(), 3, 5, 2);
    // 3 + 0 + 2 + 2 events in chunks 0 to 3.
    EXPECT_EQ(counted(), 7u);
    EXPECT_EQ(*acquisition.len(), 7u);
}

TEST(Acquisition, ChunksAfterAGapDoNotCount) {
    TempDir dir;
    auto acquisition = *Acquisition::create(dir / "run", sample_metadata());
    write_chunk(acquisition.path(), 0, 0, 2);
    // Chunk 2 holds events 2 to 6, but without a chunk 1 none of them can be reached, so index 2
    // is already out of bounds.
    write_chunk(acquisition.path(), 2, 2, 5);
    testing_support::write_file(acquisition.path() / "1.bin", "");  // half a chunk is no chunk
    EXPECT_EQ(acquisition.chunk_count(), 1u);
    EXPECT_EQ(*acquisition.len(), 2u);
    EXPECT_EQ(*acquisition.get(1), make_event(1));
    EXPECT_EQ(acquisition.get(2).error(), Kind::IndexOutOfBounds);
}

TEST(Acquisition, MiscDataKindsParseOnlyTheirExactNames) {
    for (MiscDataKind kind : acq::kMiscDataKinds)
        EXPECT_EQ(*acq::parse_misc_data_kind(acq::to_string(kind)), kind);
    EXPECT_EQ(acq::to_string(MiscDataKind::Adc2mvCalibration), "adc2mv_calibration");
    // Wrong case, a shortened name, an empty text and a trailing space are all refused; nothing is
    // trimmed or folded.
    for (const char* text :
         {"Readout_metadata", "PEDESTALS_CALIBRATION", "timing", "", "adc2mv_calibration "}) {
        auto parsed = acq::parse_misc_data_kind(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), MetadataError::Kind::InvalidFormat);
    }
}

TEST(Acquisition, MiscDataRoundTripAndErrors) {
    TempDir dir;
    auto acquisition = *Acquisition::create(dir / "run", sample_metadata());
    auto absent = acquisition.misc_data(MiscDataKind::TimingCalibration);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error(), Kind::NoSuchMiscData);

    for (MiscDataKind kind : acq::kMiscDataKinds) {
        Bytes content = {0, 1, 2, static_cast<std::uint8_t>(kind), 255};
        // The longer content goes first, so that a replacement which failed to shorten the file
        // would leave some of the 100 bytes behind the 5 new ones.
        ASSERT_TRUE(acquisition.set_misc_data({kind, Bytes(100, 9)}).has_value());
        ASSERT_TRUE(acquisition.set_misc_data({kind, content}).has_value());  // replaces
        auto read = acquisition.misc_data(kind);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->kind, kind);
        EXPECT_EQ(read->data, content);
        // The kind's text form is also its file name in the acquisition directory, which other
        // tests rely on when they place entries there by hand.
        EXPECT_TRUE(fs::exists(acquisition.path() / acq::to_string(kind)));
    }

    // A directory in the file's place can be neither read nor written.
    fs::remove(acquisition.path() / "readout_metadata");
    fs::create_directory(acquisition.path() / "readout_metadata");
    auto unreadable = acquisition.misc_data(MiscDataKind::ReadoutMetadata);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().debug(), "AccessError(Is a directory (os error 21))");
    auto unwritable = acquisition.set_misc_data({MiscDataKind::ReadoutMetadata, Bytes{1}});
    ASSERT_FALSE(unwritable.has_value());
    EXPECT_EQ(unwritable.error(), Kind::WriteError);
}

TEST(Acquisition, TotalSizeCountsEveryFileBelowButThoseBeingPrepared) {
    TempDir dir;
    auto acquisition = *Acquisition::create(dir / "run", sample_metadata());
    fs::create_directories(acquisition.path() / "sub" / "deeper");
    testing_support::write_file(acquisition.path() / "sub" / "deeper" / "a", "12345");
    testing_support::write_file(acquisition.path() / "b", "123");
    fs::create_symlink("/nonexistent/target", acquisition.path() / "link");
    // A record being rewritten is not counted twice.
    testing_support::write_file(acquisition.path() / ".writing-0123456789abcdef", "{}");
    // The metadata, 5 bytes in the nested file, 3 in "b", and 19 for the link, whose size is the
    // length of its target text. The link is not followed, so its missing target does no harm, and
    // directories add nothing themselves.
    std::uint64_t expected =
        std::string(kMetadataYaml).size() + 5 + 3 + std::string("/nonexistent/target").size();
    EXPECT_EQ(*acquisition.total_size(), expected);
    EXPECT_EQ(*acq::dir_size(acquisition.path()), expected);

    // The handle outlives its directory; asking for the size then gives an error, not 0.
    fs::remove_all(acquisition.path());
    auto gone = acquisition.total_size();
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().debug(), "AccessError(failed to read acquisition)");
    EXPECT_FALSE(acq::dir_size(acquisition.path()).has_value());
}

TEST(Acquisition, MoveTo) {
    TempDir dir;
    auto acquisition = *Acquisition::create(dir / "run", sample_metadata());
    auto capture = testing_support::LogCapture::install();
    ASSERT_TRUE(acquisition.move_to(dir / "renamed").has_value());
    EXPECT_EQ(acquisition.path(), dir / "renamed");
    EXPECT_EQ(acquisition.name(), "renamed");
    EXPECT_TRUE(capture->contains(logging::Level::Info, "Moved acquisition from \"" +
                                                            (dir / "run").string() + "\" to \"" +
                                                            (dir / "renamed").string() + "\""));

    // Occupied destinations, empty or not, are refused and the handle stays.
    fs::create_directories(dir / "full" / "content");
    // A plain POSIX rename would silently replace an empty directory, so this case needs a refusal
    // of its own.
    fs::create_directories(dir / "empty");
    for (const char* occupied : {"full", "empty"}) {
        auto moved = acquisition.move_to(dir / occupied);
        ASSERT_FALSE(moved.has_value()) << occupied;
        EXPECT_EQ(moved.error(), Kind::AlreadyExists);
        EXPECT_EQ(acquisition.path(), dir / "renamed");
    }
    EXPECT_TRUE(fs::exists(dir / "full" / "content"));
    EXPECT_TRUE(fs::is_empty(dir / "empty"));

    // Destinations that cannot name a directory are the caller's mistake, not a failure.
    testing_support::write_file(dir / "file", "");
    // In turn: a missing parent, a file as parent, a name beyond the usual 255-byte limit, and a
    // destination inside the acquisition itself.
    for (const fs::path& unusable : {dir / "missing" / "run", dir / "file" / "run",
                                     dir / std::string(300, 'x'), dir / "renamed" / "inside"}) {
        auto moved = acquisition.move_to(unusable);
        ASSERT_FALSE(moved.has_value()) << unusable;
        EXPECT_EQ(moved.error(), Kind::InvalidPath) << unusable;
        EXPECT_EQ(acquisition.path(), dir / "renamed");
    }
    // The capture has been running since before the first move, so this covers the refused moves
    // above too; it must come before the failure below, which does log an error.
    for (const auto& event : capture->events())
        EXPECT_NE(event.level, logging::Level::Error) << event.message;

    // Any other failure is unknown and logged.
    fs::create_symlink("loop", dir / "loop");
    auto nowhere = acquisition.move_to(dir / "loop" / "run");
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error(), Kind::Unknown);
    EXPECT_EQ(acquisition.path(), dir / "renamed");
    bool logged = false;
    // Only the start of the message is compared, up to where the details of the system error
    // begin.
    for (const auto& event : capture->events())
        logged |= event.level == logging::Level::Error &&
                  event.message.starts_with("Failed to move acquisition from \"" +
                                            (dir / "renamed").string() + "\" to \"" +
                                            (dir / "loop" / "run").string() + "\" due to Os {");
    EXPECT_TRUE(logged);
    capture->uninstall();

    // Without its metadata entry the directory no longer counts as an acquisition, so the move is
    // refused and the directory stays where it was.
    fs::remove(acquisition.path() / "metadata.yml");
    EXPECT_EQ(acquisition.move_to(dir / "other").error(), Kind::InvalidPath);
    EXPECT_TRUE(fs::exists(dir / "renamed"));
}

TEST(Acquisition, ListingKeepsOnlyAcquisitions) {
    TempDir dir;
    for (const char* name : {"a", "b", "c"})
        ASSERT_TRUE(Acquisition::create(dir / name, sample_metadata()).has_value());
    fs::create_directories(dir / "plain");
    testing_support::write_file(dir / "file", "");
    std::vector<std::string> names;
    for (const auto& acquisition : acq::list_acquisitions(dir.path()))
        names.push_back(acquisition.name());
    // Directory iteration has no defined order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    // A path that is missing or is not a directory gives an empty list rather than an error.
    EXPECT_TRUE(acq::list_acquisitions(dir / "missing").empty());
    EXPECT_TRUE(acq::list_acquisitions(dir / "file").empty());
}

}  // namespace
