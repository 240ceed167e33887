/*
 * Exports small acquisitions to CSV and compares the files byte for byte with golden files or
 * literal text. Most tests share the six events of sample_events, stored in one chunk and picked
 * by number, where events 2 and 5 are ones the export has to leave out. The export splits the
 * requested numbers into groups of the given size and writes one file per group, named after the
 * acquisition's directory. "Chunk" in those file names therefore means a group of requested
 * events, not a chunk of the stored acquisition.
 */
#include "acq/export/csv_export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "acq/tavik_acquisition.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using acq::Corrections;
using acq::ExportError;
using acq::Pedestals;
using acq::testing::tavik_event;
using acq::testing::to_bytes;
using acq::testing::Words;
using testing_support::TempDir;

// VESK_ACQ_TEST_DATA has to be defined by the build as a path string.
const fs::path kGoldenDir = fs::path(VESK_ACQ_TEST_DATA) / "export";

// Channels 0 and 2 read windows; channel 1 never does.
std::vector<Words> sample_events() {
    // Each inner list is one block: channel, window, then its two samples. The position in this
    // vector is the event number the tests ask for, so a new event belongs at the end.
    return {
        // 0: channel 0 in windows 10, 11 and channel 2 in 11, 12 (blocks alternate channels).
        tavik_event({{0, 10, 100, 101}, {2, 11, 200, 201}, {0, 11, 102, 103}, {2, 12, 202, 203}}),
        // 1: channel 0 only, across the end of the window ring.
        tavik_event({{0, 255, 7, 8}, {0, 0, 9, 4095}}),
        // 2: cannot be parsed (not whole blocks).
        Words{0xE0, 0xE1, 0xE2, 0x0000, 1, 0xF0},
        // 3: no windows at all.
        tavik_event({}),
        // 4: channel 2 only.
        tavik_event({{2, 5, 50, 51}}),
        // 5: channel 0 reads windows 1 and 3, channel 1 window 2: channel 0's rows would not be
        // consecutive, so the event cannot be laid out.
        tavik_event({{0, 1, 1, 1}, {1, 2, 2, 2}, {0, 3, 3, 3}}),
    };
}

// The name matters beyond the directory: it becomes the stem of the exported files, as in "run7
// (chunk 0).csv".
acq::Acquisition make_acquisition(const TempDir& dir, const char* name = "run7") {
    return acq::testing::write_acquisition(dir / name, acq::testing::tavik_metadata(3),
                                           {sample_events()});
}

// Binary mode keeps line endings as written. A file that can't be opened gives an empty string,
// not a failure.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Dereferences the metadata result unchecked, so the acquisition's metadata must still be readable
// when this is called.
Corrections no_corrections(const acq::Acquisition& acquisition) {
    return Corrections(acquisition.metadata()->params);
}

// In groups of three this gives {0, 1, 2} and {3, 5, 4}: each group holds one event that can't be
// exported, and the second is out of numeric order.
const std::vector<std::uint64_t> kNumbers = {0, 1, 2, 3, 5, 4};

TEST(CsvExport, GoldenFilesWithAGapChannel) {
    TempDir dir;
    auto acquisition = make_acquisition(dir);
    fs::create_directory(dir / "out");
    auto exported = acq::export_csv_from_acq(acquisition, kNumbers, dir / "out",
                                             no_corrections(acquisition), 3);
    ASSERT_TRUE(exported.has_value()) << exported.error().debug();
    EXPECT_EQ(read_file(dir / "out" / "run7 (chunk 0).csv"),
              read_file(kGoldenDir / "run7 (chunk 0).csv"));
    EXPECT_EQ(read_file(dir / "out" / "run7 (chunk 1).csv"),
              read_file(kGoldenDir / "run7 (chunk 1).csv"));
    // Six numbers in groups of three fill two files exactly; no empty third one may follow.
    EXPECT_FALSE(fs::exists(dir / "out" / "run7 (chunk 2).csv"));
}

TEST(CsvExport, GoldenFileWithPedestals) {
    TempDir dir;
    auto acquisition = make_acquisition(dir);
    // Channel 0: 0.5 everywhere; channel 2: 1.25, except window 11 whose pedestals are NaN.
    Pedestals::Table table(3);
    // The table is indexed by channel, window, then sample. Channel 1 stays empty, which does no
    // harm as no event that can be laid out reads it.
    table[0].assign(256, {0.5f, 0.5f});
    table[2].assign(256, {1.25f, 1.25f});
    // Event 0 reads this window with samples 200 and 201: the first meets the NaN, the second a
    // pedestal of 0.
    table[2][11] = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
    auto corrections = no_corrections(acquisition).with_pedestals(Pedestals(table));
    auto exported = acq::export_csv_from_acq(acquisition, kNumbers, dir.path(), corrections, 3);
    ASSERT_TRUE(exported.has_value()) << exported.error().debug();
    EXPECT_EQ(read_file(dir / "run7 (chunk 0).csv"),
              read_file(kGoldenDir / "run7 pedestals (chunk 0).csv"));
}

// Events 0 and 4 read channel 2, which the table lacks, so only event 1 remains: its samples 7, 8,
// 9, 4095 less a pedestal of 1 give 6, 7, 8, 4094. Channel 2 gets no columns either, since no
// remaining event reads it.
TEST(CsvExport, EventsWhoseCorrectionFailsAreLeftOut) {
    TempDir dir;
    auto acquisition = make_acquisition(dir);
    Pedestals::Table table(1,
                           std::vector<std::vector<float>>(256, {1.0f, 1.0f}));  // channel 0 only
    auto corrections = no_corrections(acquisition).with_pedestals(Pedestals(table));
    const std::vector<std::uint64_t> numbers = {0, 1, 4};
    ASSERT_TRUE(acq::export_csv_from_acq(acquisition, numbers, dir.path(), corrections, 10));
    EXPECT_EQ(read_file(dir / "run7 (chunk 0).csv"),
              "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n"
              "0,0,255,6,0\n0,0,255,7,1\n0,0,0,8,2\n0,0,0,4094,3\n");
}

TEST(CsvExport, GroupsAndEmptyGroups) {
    TempDir dir;
    auto acquisition = make_acquisition(dir);
    // Repeated numbers are not merged: 2500 of them in groups of 1000 make files of 1000, 1000 and
    // 500 events.
    std::vector<std::uint64_t> numbers(2500, 3);  // events without windows
    ASSERT_TRUE(acq::export_csv_from_acq(acquisition, numbers, dir.path(),
                                         no_corrections(acquisition), 1000));
    for (const char* name : {"run7 (chunk 0).csv", "run7 (chunk 1).csv", "run7 (chunk 2).csv"})
        EXPECT_EQ(read_file(dir / name), "acq_num,evt_num\n") << name;
    EXPECT_FALSE(fs::exists(dir / "run7 (chunk 3).csv"));
    // A group where no event could be read still gets its file.
    const std::vector<std::uint64_t> unreadable = {2, 99};
    // Event 2 can't be parsed and 99 is beyond the six events. The output goes into the
    // acquisition's own directory, apart from the equally named file checked above.
    ASSERT_TRUE(acq::export_csv_from_acq(acquisition, unreadable, dir / "run7",
                                         no_corrections(acquisition), 5));
    EXPECT_EQ(read_file(dir / "run7" / "run7 (chunk 0).csv"), "acq_num,evt_num\n");
}

TEST(CsvExport, Failures) {
    TempDir dir;
    auto acquisition = make_acquisition(dir);
    const std::vector<std::uint64_t> one = {0};
    // The directory is never created: the export reports it and does not make it.
    auto missing_dir = acq::export_csv_from_acq(acquisition, one, dir / "nowhere",
                                                no_corrections(acquisition), 10);
    ASSERT_FALSE(missing_dir.has_value());
    EXPECT_EQ(missing_dir.error(), ExportError::Kind::InvalidPath);

    // An unsupported model fails before any file is made, unless there is nothing to export.
    auto other = acq::Metadata::from_yaml(
        "params: {model: kelvicv4, channels: 1, windows: 8, samples: 2}\nregisters: {}\n");
    auto unsupported = *acq::Acquisition::create(dir / "other", *other);
    auto parsing =
        acq::export_csv_from_acq(unsupported, one, dir.path(), Corrections(other->params), 10);
    ASSERT_FALSE(parsing.has_value());
    EXPECT_EQ(parsing.error(), ExportError::Kind::Parsing);
    EXPECT_EQ(std::get<acq::ParsingError>(parsing.error().cause),
              acq::ParsingError::Kind::UnsupportedModel);
    EXPECT_FALSE(fs::exists(dir / "other (chunk 0).csv"));
    EXPECT_TRUE(
        acq::export_csv_from_acq(unsupported, {}, dir.path(), Corrections(other->params), 10));

    // Unreadable metadata.
    fs::remove(dir / "run7" / "metadata.yml");
    // A directory under the file's name can't be read as a file, even by root, for whom permission
    // bits would not help. This step comes last because the calls above still need the metadata.
    fs::create_directory(dir / "run7" / "metadata.yml");
    // Takes the other acquisition's params, as no_corrections would need the metadata just
    // removed.
    auto access =
        acq::export_csv_from_acq(acquisition, one, dir.path(), Corrections(other->params), 10);
    ASSERT_FALSE(access.has_value());
    EXPECT_EQ(access.error(), ExportError::Kind::AcquisitionAccess);
}

TEST(CsvExport, WriteFailureIsACsvError) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    auto acquisition = make_acquisition(dir, "full");
    // Writes to /dev/full fail as on a full disk. The link must carry the exact name the export
    // will open, hence the acquisition called "full".
    fs::create_symlink("/dev/full", dir / "full (chunk 0).csv");
    // Channel 0 alone has four samples in event 0, so the single file would need at least 2000
    // rows.
    std::vector<std::uint64_t> numbers(500, 0);
    auto failed = acq::export_csv_from_acq(acquisition, numbers, dir.path(),
                                           no_corrections(acquisition), 500);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), ExportError::Kind::Csv);
}

TEST(CsvExport, FalunTimingColumns) {
    TempDir dir;
    auto metadata = acq::Metadata::from_yaml(
        "params: {model: falunv1_mokur2, channels: 2, windows: 64, samples: 2, package_len: 7}\n"
        "registers: {}\n");
    auto acquisition = *acq::Acquisition::create(dir / "falun", *metadata);
    // The chunk's own metadata block is just "m"; the event layout comes from the acquisition's
    // metadata.
    auto writer = acq::WriteChunkFileBuilder().metadata("m").open(acquisition.path(), 0);
    ASSERT_TRUE(writer.has_value());
    // Two packages of seven words for channel 1, windows 62 and 63. The expected timing 4098 is
    // 0x0001 * 4096 + 0x0002, and 4099 likewise with 0x0003; it repeats on each row of its window,
    // while the time column runs on across both.
    ASSERT_TRUE(writer->write(to_bytes({1, 0x0001, 0x0002, 62, 5, 6, 0xFA5A,  //
                                        1, 0x0001, 0x0003, 63, 7, 8, 0xFA5A})));
    ASSERT_TRUE(writer->truncate());
    const std::vector<std::uint64_t> one = {0};
    ASSERT_TRUE(
        acq::export_csv_from_acq(acquisition, one, dir.path(), Corrections(metadata->params), 10));
    EXPECT_EQ(read_file(dir / "falun (chunk 0).csv"),
              "acq_num,evt_num,windnum_ch1,data_ch1,time_ch1,timing_ch1\n"
              "0,0,62,5,0,4098\n0,0,62,6,1,4098\n0,0,63,7,2,4099\n0,0,63,8,3,4099\n");
}

}  // namespace
