/*
 * Checks how a textual name is resolved beneath a root directory and which NameRefusal comes back
 * when it can't be. The fixture builds a new tree of directories and links for each test.
 * resolve_acquisition_name is tried on names that may not exist yet and answers with the path as
 * spelled below the root, links kept. resolve_existing needs the entry to be there and answers
 * with its canonical path.
 */
#include "acq/storage/acquisition_names.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using acq::NameRefusal;
using acq::resolve_acquisition_name;
using acq::resolve_existing;

// root/ holds a/ b/ (real), link -> ../outside, inner -> a, self -> . ; outside/ holds x/.
class AcquisitionNames : public testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() /
                ("acquisition_names_" +
                 std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A tree left by an aborted run is cleared first, because creating a link over an existing
        // entry throws.
        fs::remove_all(base_);
        root_ = base_ / "root";
        fs::create_directories(root_ / "a" / "b");
        fs::create_directories(base_ / "outside" / "x");
        fs::create_directory_symlink(base_ / "outside", root_ / "link");
        fs::create_directory_symlink("a", root_ / "inner");
        fs::create_directory_symlink(".", root_ / "self");
        // The target is never created, so a check that only asks whether the path exists would
        // take this for an unused name.
        fs::create_symlink(base_ / "outside" / "missing", root_ / "dangling");
    }
    void TearDown() override { fs::remove_all(base_); }

    fs::path base_;
    fs::path root_;
};

TEST_F(AcquisitionNames, NamesInsideTheRootResolveUnderIt) {
    struct Case {
        std::string name;
        fs::path expected;
    };
    for (const Case& c :
         {Case{"run1", "run1"}, Case{"a/b", "a/b"}, Case{"a/b/", "a/b"}, Case{"./a", "a"},
          Case{"a/./new", "a/new"}, Case{"inner/b", "inner/b"}, Case{"self/a", "self/a"},
          Case{"new/deeper", "new/deeper"}, Case{"r\xc3\xa9sum\xc3\xa9", "r\xc3\xa9sum\xc3\xa9"}}) {
        auto path = resolve_acquisition_name(root_, c.name);
        ASSERT_TRUE(path.has_value()) << c.name;
        // fs::path compares element by element, and a trailing slash adds an empty one, so "a/b/"
        // passes only if the slash was dropped.
        EXPECT_EQ(*path, root_ / c.expected) << c.name;
    }
}

TEST_F(AcquisitionNames, NamesLeadingOutOrNamingTheRootAreRefused) {
    struct Case {
        std::string name;
        NameRefusal refusal;
    };
    const std::string absolute = (base_ / "outside" / "x").string();
    // The Unsafe names are refused for their spelling, the LeadsOut ones for where a link points.
    // "self" ends at the root itself, which is no name beneath it, while "self/a" is accepted
    // above. The name with a NUL is given its length, 8, since a plain literal would end after
    // "a".
    for (const Case& c : {
             Case{"", NameRefusal::Unsafe},
             Case{".", NameRefusal::Unsafe},
             Case{"./", NameRefusal::Unsafe},
             Case{"..", NameRefusal::Unsafe},
             Case{"../outside/x", NameRefusal::Unsafe},
             Case{"a/..", NameRefusal::Unsafe},
             Case{"a/../../outside", NameRefusal::Unsafe},
             Case{absolute, NameRefusal::Unsafe},
             Case{std::string("a\0/../..", 8), NameRefusal::Unsafe},
             // Names that are not UTF-8 could not be listed or answered as JSON text.
             Case{"run\xff", NameRefusal::Unsafe},
             Case{"day1/\xc3(", NameRefusal::Unsafe},
             Case{"\xed\xa0\x80", NameRefusal::Unsafe},  // a surrogate
             Case{"\xc0\xaf", NameRefusal::Unsafe},      // an overlong "/"
             Case{"link", NameRefusal::LeadsOut},
             Case{"link/x", NameRefusal::LeadsOut},
             Case{"link/new", NameRefusal::LeadsOut},
             Case{"self", NameRefusal::LeadsOut},
             Case{"dangling", NameRefusal::LeadsOut},
             Case{"dangling/new", NameRefusal::LeadsOut},
         }) {
        auto path = resolve_acquisition_name(root_, c.name);
        ASSERT_FALSE(path.has_value()) << c.name;
        EXPECT_EQ(path.error(), c.refusal) << c.name;
    }
}

TEST_F(AcquisitionNames, ExistingNamesResolveToTheirCanonicalPath) {
    EXPECT_EQ(resolve_existing(root_, "a/b").value(), fs::canonical(root_ / "a" / "b"));
    EXPECT_EQ(resolve_existing(root_, "inner/b").value(), fs::canonical(root_ / "a" / "b"));
    // resolve_acquisition_name would accept this name; here the entry has to exist.
    EXPECT_EQ(resolve_existing(root_, "missing").error(), NameRefusal::Unresolved);
    EXPECT_EQ(resolve_existing(root_, "link/x").error(), NameRefusal::LeadsOut);
    EXPECT_EQ(resolve_existing(root_, "self").error(), NameRefusal::LeadsOut);
    EXPECT_EQ(resolve_existing(root_, "..").error(), NameRefusal::Unsafe);
    EXPECT_EQ(resolve_existing(root_, "").error(), NameRefusal::Unsafe);
}

TEST_F(AcquisitionNames, ARootThatDoesNotExistYetStillBoundsTheNames) {
    const fs::path missing_root = base_ / "not-yet";
    EXPECT_EQ(resolve_acquisition_name(missing_root, "run1").value(), missing_root / "run1");
    // The target exists in the fixture's tree, so the refusal comes from leaving the root and not
    // from a missing directory.
    EXPECT_FALSE(resolve_acquisition_name(missing_root, "../root/a").has_value());
    EXPECT_EQ(resolve_existing(missing_root, "run1").error(), NameRefusal::Unresolved);
}

}  // namespace
