#include "acq/calibration/pickle_outline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Pickles of a few bytes that state sizes or memo indices far beyond themselves: an unpickler
// trusting them would allocate gigabytes before finding out.
TEST(PickleOutline, RefusesStatedSizesBeyondThePickle) {
    struct Case {
        std::string_view what;
        std::string pickle;
        std::string detail;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"bytes8", "\x80\x05\x8e\0\0\0\x40\0\0\0\0x."s,
         "opcode 0x8e at byte 2 states 1073741824 bytes, 2 are left"},
        {"bytearray8", "\x80\x05\x96\0\0\0\x40\0\0\0\0x."s,
         "opcode 0x96 at byte 2 states 1073741824 bytes, 2 are left"},
        {"bytes", "\x80\x03\x42\0\0\0\x40."s,
         "opcode 0x42 at byte 2 states 1073741824 bytes, 1 are left"},
        {"unicode", "X\xff\xff\xff\xff."s,
         "opcode 0x58 at byte 0 states 4294967295 bytes, 1 are left"},
        {"negative string", "T\0\0\0\x80."s, "negative length at byte 0"},
        {"frame", "\x80\x04\x95\0\0\0\0\x01\0\0\0N."s,
         "frame at byte 2 states 4294967296 bytes, 2 are left"},
        {"binary memo index", "\x80\x02]r\0\0\0\x04."s,
         "memo index 67108864 at byte 3 skips past the 0 entries stored before it"},
        {"text memo index", "(lp0\nI1\nap67108864\n."s,
         "memo index 67108864 at byte 9 skips past the 1 entries stored before it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto outline = acq::pickle::outline(bytes(c.pickle));
        ASSERT_FALSE(outline.has_value());
        EXPECT_EQ(outline.error().debug(), "Pickle(" + c.detail + ")");
    }
}

TEST(PickleOutline, PassesWhatPicklersWriteAndTellsWhetherGlobalsAreNamed) {
    struct Case {
        std::string_view what;
        std::string pickle;
        bool names_globals;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        // [1.5, [2]] as protocols 0 and 2 write it, and as Python 2's cPickle numbers the memo.
        {"protocol 0", "(lp0\nF1.5\na(lp1\nI2\naa."s, false},
        {"protocol 2",
         "\x80\x02]q\0(G?\xf8\0\0\0\0\0\0]q\x01K\x02"
         "ae."s,
         false},
        {"memo from 1", "(lp1\nF1.5\na(lp2\nI2\naa."s, false},
        {"protocol 4 frame and memoize",
         "\x80\x04\x95\x09\0\0\0\0\0\0\0]\x94(K\x01K\x02"
         "e."s,
         false},
        {"bytes8 that fits", "\x80\x05\x8e\x02\0\0\0\0\0\0\0ab."s, false},
        {"global", "c__builtin__\nbytearray\n(I1\ntR."s, true},
        {"stack global",
         "\x80\x04\x8c\x08"
         "builtins\x8c\x03set\x93)R."s,
         true},
        {"extension code", "\x80\x02\x82\x01)R."s, true},
        // Ending early or with an unknown opcode is the unpickler's to refuse.
        {"truncated", "\x80\x05\x8e\x02\0"s, false},
        {"unknown opcode", "\xff\x8e\xff\xff\xff\xff\xff\xff\xff\xff"s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto outline = acq::pickle::outline(bytes(c.pickle));
        ASSERT_TRUE(outline.has_value()) << outline.error().debug();
        EXPECT_EQ(outline->names_globals, c.names_globals);
    }
}

}  // namespace
