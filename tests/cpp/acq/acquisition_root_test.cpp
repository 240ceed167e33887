// Acquisitions reached beneath a held output directory: nothing outside it is read or written
// whatever symbolic links are placed inside or swapped in for it, creation and misc-data
// replacement are atomic on a full disk, and a held acquisition knows when it went away.
#include "acq/storage/acquisition_root.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "acq/storage/acquisition.hpp"
#include "acq/storage/chunk_file.hpp"
#include "support/full_disk.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using acq::Acquisition;
using acq::AcquisitionRoot;
using acq::MiscDataKind;
using Kind = acq::AcquisitionError::Kind;
using Bytes = std::vector<std::uint8_t>;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::string_view kMetadataYaml =
    "params:\n  model: kelvicv3\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n";

acq::Metadata metadata() {
    return *acq::Metadata::from_yaml(kMetadataYaml);
}

// Every file below `directory` with its content, to show nothing there changed.
std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& directory) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        files.emplace_back(entry.path().lexically_relative(directory).string(),
                           entry.is_regular_file() ? read_file(entry.path()) : "");
    std::sort(files.begin(), files.end());
    return files;
}

// root/ is the output directory; outside/ beside it holds an acquisition "victim" with one
// event and a secret calibration, which no operation below the root may reach.
class HeldRoot : public ::testing::Test {
  protected:
    HeldRoot() {
        fs::create_directories(root_path_);
        fs::create_directories(outside_ / "victim");
        write_file(outside_ / "victim" / "metadata.yml", kMetadataYaml);
        write_file(outside_ / "victim" / "timing_calibration", "secret");
        auto writer = acq::WriteChunkFileBuilder().metadata("m").open(outside_ / "victim", 0);
        EXPECT_TRUE(writer->write(Bytes{1, 2, 3}));
    }

    std::shared_ptr<const AcquisitionRoot> root() {
        return std::make_shared<const AcquisitionRoot>(root_path_);
    }

    TempDir dir_;
    fs::path root_path_ = dir_ / "root";
    fs::path outside_ = dir_ / "outside";
};

// Links placed inside an acquisition after it was created lead nowhere outside: reads fail,
// and writes replace the link instead of writing through it.
TEST_F(HeldRoot, LinksInsideAnAcquisitionReachNothingOutside) {
    auto root = this->root();
    auto run = Acquisition::create(root, "run1", metadata());
    ASSERT_TRUE(run) << run.error().debug();
    const auto before = snapshot(outside_);
    const fs::path inside = root_path_ / "run1";
    // Relative and absolute links to the victim's files, and one to a directory outside.
    fs::create_symlink("../../outside/victim/timing_calibration", inside / "timing_calibration");
    fs::create_symlink(outside_ / "victim" / "timing_calibration", inside / "adc2mv_calibration");
    fs::create_symlink(outside_ / "victim" / "0.bin", inside / "0.bin");
    fs::create_symlink("../../outside/victim/0.idx", inside / "0.idx");
    fs::create_directory_symlink(outside_ / "victim", inside / "sub");

    for (MiscDataKind kind : {MiscDataKind::TimingCalibration, MiscDataKind::Adc2mvCalibration}) {
        auto read = run->misc_data(kind);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), Kind::AccessError);
        EXPECT_EQ(read.error().detail, "Invalid cross-device link (os error 18)");
    }
    EXPECT_EQ(run->get(0).error(), Kind::IndexOutOfBounds);
    EXPECT_EQ(run->len(), 0u);
    EXPECT_EQ(run->chunk_count(), 0u);
    // The links' own sizes count, not what they point at.
    EXPECT_TRUE(run->total_size().has_value());

    ASSERT_TRUE(run->set_misc_data({MiscDataKind::TimingCalibration, Bytes{'n', 'e', 'w'}}));
    EXPECT_FALSE(fs::is_symlink(inside / "timing_calibration"));
    EXPECT_EQ(read_file(inside / "timing_calibration"), "new");
    EXPECT_EQ(snapshot(outside_), before);
}

// The output directory renamed away and a symbolic link to outside put in its place: the held
// directory is still the one used, for reads, writes, creations, moves and listing.
TEST_F(HeldRoot, ASwappedRootRedirectsNothing) {
    auto root = this->root();
    ASSERT_TRUE(Acquisition::create(root, "run1", metadata()));
    const auto before = snapshot(outside_);
    fs::rename(root_path_, dir_ / "moved-root");
    fs::create_directory_symlink(outside_, root_path_);

    EXPECT_EQ(Acquisition::open(root, "victim").error(), Kind::InvalidPath);
    auto listed = acq::list_acquisitions(root);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name(), "run1");
    ASSERT_TRUE(Acquisition::create(root, "run2", metadata()));
    auto run1 = Acquisition::open(root, "run1");
    ASSERT_TRUE(run1);
    ASSERT_TRUE(run1->set_misc_data({MiscDataKind::TimingCalibration, Bytes{'x'}}));
    ASSERT_TRUE(run1->move_to("run3"));
    EXPECT_EQ(run1->path(), root_path_ / "run3");  // named as the server knows it

    EXPECT_EQ(snapshot(outside_), before);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "moved-root" / "run2" / "metadata.yml"));
    EXPECT_EQ(read_file(dir_ / "moved-root" / "run3" / "timing_calibration"), "x");
}

// A root that appears after the server started is held from its first use.
TEST_F(HeldRoot, ARootMadeLaterIsHeldOnceItExists) {
    const fs::path later = dir_ / "later";
    auto root = std::make_shared<const AcquisitionRoot>(later);
    EXPECT_EQ(Acquisition::create(root, "run1", metadata()).error(), Kind::InvalidPath);
    EXPECT_TRUE(acq::list_acquisitions(root).empty());
    fs::create_directories(later);
    ASSERT_TRUE(Acquisition::create(root, "run1", metadata()));
    EXPECT_TRUE(fs::is_regular_file(later / "run1" / "metadata.yml"));
}

// On a full disk creation fails with nothing left behind, not even its temporary directory,
// and the same name can be created once there is room again. The metadata written is whole.
TEST_F(HeldRoot, CreationOnAFullDiskLeavesNothing) {
    testing_support::FullDisk disk(root_path_);
    auto root = this->root();
    disk.fill();
    auto failed = Acquisition::create(root, "run1", metadata());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), Kind::CreationError);
    EXPECT_EQ(failed.error().os_error, disk.full_error()) << "tmpfs: " << disk.mounted();
    disk.empty();
    for (const auto& entry : fs::directory_iterator(root_path_))
        ADD_FAILURE() << "left behind: " << entry.path();
    auto created = Acquisition::create(root, "run1", metadata());
    ASSERT_TRUE(created) << created.error().debug();
    EXPECT_EQ(read_file(root_path_ / "run1" / "metadata.yml"), *metadata().to_yaml());
}

// A misc-data upload that fails on a full disk keeps the old content whole.
TEST_F(HeldRoot, AFailedMiscDataUploadKeepsTheOldFile) {
    testing_support::FullDisk disk(root_path_);
    auto root = this->root();
    auto run = Acquisition::create(root, "run1", metadata());
    ASSERT_TRUE(run);
    const Bytes old(3000, 'o'), replacement(600'000, 'n');
    ASSERT_TRUE(run->set_misc_data({MiscDataKind::PedestalsCalibration, old}));
    disk.fill();
    auto failed = run->set_misc_data({MiscDataKind::PedestalsCalibration, replacement});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), Kind::WriteError);
    disk.empty();
    EXPECT_EQ(run->misc_data(MiscDataKind::PedestalsCalibration)->data, old);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_path_ / "run1"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"metadata.yml", "pedestals_calibration"}));
    ASSERT_TRUE(run->set_misc_data({MiscDataKind::PedestalsCalibration, replacement}));
    EXPECT_EQ(run->misc_data(MiscDataKind::PedestalsCalibration)->data, replacement);
}

// A pinned acquisition stays in place through moves made by the server, and knows when it was
// deleted, moved by someone else, or replaced by another directory of the same name.
TEST_F(HeldRoot, APinnedAcquisitionKnowsWhetherItIsStillInPlace) {
    auto root = this->root();
    fs::create_directories(root_path_ / "day1");
    ASSERT_TRUE(Acquisition::create(root, "day1/run1", metadata()));
    auto pinned = Acquisition::open(root, "day1/run1")->pinned();
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(pinned->in_place());

    // Moves through the server, of the acquisition or of a directory above it.
    auto other = Acquisition::open(root, "day1/run1");
    ASSERT_TRUE(other->move_to("day1/run2"));
    EXPECT_TRUE(pinned->in_place());
    EXPECT_EQ(pinned->name(), "run2");
    ASSERT_TRUE(root->move("day1", "day2"));
    EXPECT_TRUE(pinned->in_place());
    EXPECT_EQ(pinned->path(), root_path_ / "day2" / "run2");

    struct Case {
        const char* what;
        void (*change)(const fs::path& day);
    };
    for (const Case& c : {
             Case{"moved outside the server",
                  [](const fs::path& day) { fs::rename(day / "run2", day / "elsewhere"); }},
             Case{"replaced",
                  [](const fs::path& day) {
                      fs::rename(day / "run2", day / "old");
                      fs::create_directories(day / "run2");
                      write_file(day / "run2" / "metadata.yml", kMetadataYaml);
                  }},
             Case{"deleted", [](const fs::path& day) { fs::remove_all(day / "run2"); }},
         }) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_path_ / "day2");
        fs::create_directories(root_path_ / "day2");
        ASSERT_TRUE(Acquisition::create(root, "day2/run2", metadata()));
        auto held = Acquisition::open(root, "day2/run2")->pinned();
        ASSERT_TRUE(held && held->in_place());
        c.change(root_path_ / "day2");
        EXPECT_FALSE(held->in_place());
    }
}

}  // namespace
