/*
 * Reads a small acquisition of two chunks into flat arrays and checks which events become rows and
 * why the others are skipped. The Fixture writes the chunks, builds a parser from the stored
 * metadata and reads a range of events through a new cursor each time. One shape holds for all
 * rows of a result, either requested or taken from the first event that can set it; events that
 * don't fit are reported with a reason.
 */
#include "acq/arrays/event_arrays.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "acq/tavik_acquisition.hpp"
#include "support/temp_dir.hpp"

namespace {

using acq::ArrayRequest;
using acq::ArrayShape;
using acq::Corrections;
using acq::Pedestals;
using acq::SkippedEvent;
using acq::testing::tavik_event;
using acq::testing::Words;
using testing_support::TempDir;
using Reason = SkippedEvent::Reason;

// Events 0..5 in two chunks: the shape of event 0 is 2 channels x 4 samples x 2 windows.
std::vector<std::vector<Words>> sample_chunks() {
    // Each entry is a channel, a window label and that window's two samples. Event numbers run on
    // over the chunks, so the second starts at 3.
    return {
        {
            tavik_event({{0, 10, 1, 2}, {1, 10, 3, 4}, {0, 11, 5, 6}, {1, 11, 7, 8}}),
            Words{0xE0, 0xE1, 0xE2, 0x0000, 1, 0xF0},  // 1: not whole blocks
            tavik_event({{0, 3, 9, 9}}),               // 2: one window: another shape
        },
        {
            tavik_event({{0, 20, 1, 1}, {0, 21, 2, 2}}),              // 3: channel 1 not read
            tavik_event({{0, 5, 1, 1}, {1, 5, 2, 2}, {0, 6, 3, 3}}),  // 4: ragged channels
            tavik_event({{0, 255, 10, 20}, {1, 255, 30, 40}, {0, 0, 50, 60}, {1, 0, 70, 80}}),
        },
    };
}

// The member order matters: the acquisition is written into dir, and the parser is built from the
// acquisition's metadata.
struct Fixture {
    TempDir dir;
    acq::Acquisition acquisition;
    acq::EventParser parser;

    Fixture()
        : acquisition(acq::testing::write_acquisition(dir / "run", acq::testing::tavik_metadata(2),
                                                      sample_chunks())),
          parser(*acq::EventParser::for_params(acquisition.metadata()->params)) {}

    // The request is first event, end (exclusive) and optional shape: {4, 6} reads events 4 and 5.
    // Without corrections, one made from the parameters alone is used.
    acq::EventArrays read(ArrayRequest request, const Corrections* corrections = nullptr) {
        acq::EventCursor cursor(acquisition.path());
        Corrections none(acquisition.metadata()->params);
        auto arrays =
            acq::read_event_arrays(cursor, parser, corrections ? *corrections : none, request);
        EXPECT_TRUE(arrays.has_value());
        return std::move(*arrays);
    }
};

std::vector<std::pair<std::uint64_t, Reason>> skipped(const acq::EventArrays& arrays) {
    std::vector<std::pair<std::uint64_t, Reason>> out;
    for (const auto& event : arrays.skipped())
        out.emplace_back(event.number, event.reason);
    return out;
}

TEST(EventArrays, FillsRowsOfTheFirstShapeAndReportsTheRest) {
    Fixture f;
    auto arrays = f.read({0, 6, std::nullopt});
    ASSERT_EQ(arrays.shape(), (ArrayShape{2, 4, 2}));
    ASSERT_EQ(arrays.count(), 3u);
    // Rows lie end to end: 2 channels x 4 samples make 8 values a row, and 2 channels x 2 windows
    // make 4 labels. Channel 1 of row 0 thus starts at value 4, and channel 1 of row 1 at value 8
    // + 4 and label 4 + 2.
    EXPECT_EQ(std::vector<std::int64_t>(arrays.events(), arrays.events() + 3),
              (std::vector<std::int64_t>{0, 3, 5}));
    EXPECT_EQ(skipped(arrays), (std::vector<std::pair<std::uint64_t, Reason>>{
                                   {1, Reason::Parse}, {2, Reason::Shape}, {4, Reason::Shape}}));
    // Row 0, channel 1: window 10's samples then window 11's, times from the first window.
    EXPECT_EQ(std::vector<float>(arrays.data() + 4, arrays.data() + 8),
              (std::vector<float>{3, 4, 7, 8}));
    EXPECT_EQ(std::vector<float>(arrays.time() + 4, arrays.time() + 8),
              (std::vector<float>{0, 1, 2, 3}));
    EXPECT_EQ(std::vector<std::int32_t>(arrays.window_labels(), arrays.window_labels() + 4),
              (std::vector<std::int32_t>{10, 11, 10, 11}));
    // Row 1 (event 3): channel 1 read nothing and is padded.
    EXPECT_TRUE(std::isnan(arrays.data()[8 + 4]) && std::isnan(arrays.time()[8 + 7]));
    EXPECT_EQ(arrays.window_labels()[4 + 2], -1);
    // Row 2 (event 5): windows across the end of the ring.
    EXPECT_EQ(std::vector<std::int32_t>(arrays.window_labels() + 8, arrays.window_labels() + 10),
              (std::vector<std::int32_t>{255, 0}));
    EXPECT_FALSE(arrays.has_timing());
}

TEST(EventArrays, ARequestedShapeRangesAndEmptyResults) {
    Fixture f;
    // Event 2 has one window and fits, although it read only channel 0. The unparsable event is
    // skipped here as well.
    auto one_window = f.read({0, 6, ArrayShape{2, 2, 1}});
    ASSERT_EQ(one_window.count(), 1u);
    EXPECT_EQ(one_window.events()[0], 2);
    EXPECT_EQ(one_window.skipped().size(), 5u);

    // Event 5 sets the shape instead, and event 4 is still reported.
    auto tail = f.read({4, 6, std::nullopt});  // the ragged event cannot set the shape
    EXPECT_EQ(tail.count(), 1u);
    EXPECT_EQ(skipped(tail), (std::vector<std::pair<std::uint64_t, Reason>>{{4, Reason::Shape}}));

    auto beyond = f.read({6, 8, std::nullopt});  // read failures are reported too
    EXPECT_EQ(beyond.count(), 0u);
    EXPECT_EQ(skipped(beyond), (std::vector<std::pair<std::uint64_t, Reason>>{{6, Reason::Read},
                                                                              {7, Reason::Read}}));
    EXPECT_NE(beyond.events(), nullptr);  // empty arrays still have memory to point at
}

TEST(EventArrays, PedestalsAreSubtractedAsInTheExport) {
    Fixture f;
    // Channel 0: 0.5 in windows 10, 11 only; channel 1: 1 everywhere.
    Pedestals::Table table(2);
    // Twelve entries cover windows 0 to 11, so window 20 lies past the end of channel 0's table.
    table[0].assign(12, {0.0f, 0.0f});
    table[0][10] = table[0][11] = {0.5f, 0.5f};
    table[1].assign(256, {1.0f, 1.0f});
    auto corrections =
        Corrections(f.acquisition.metadata()->params).with_pedestals(Pedestals(table));
    // In row 0, channel 0 goes from 1, 2, 5, 6 to 0.5, 1.5, 4.5, 5.5, and channel 1 from 3, 4, 7,
    // 8 to 2, 3, 6, 7. One missing pedestal drops the whole event: event 5 is skipped even though
    // its window 0 is in the table.
    auto arrays = f.read({0, 6, std::nullopt}, &corrections);
    EXPECT_EQ(std::vector<float>(arrays.data(), arrays.data() + 8),
              (std::vector<float>{0.5f, 1.5f, 4.5f, 5.5f, 2, 3, 6, 7}));
    // Event 3 reads windows 20, 21 and event 5 window 255 of channel 0, which the table lacks.
    EXPECT_EQ(skipped(arrays),
              (std::vector<std::pair<std::uint64_t, Reason>>{{1, Reason::Parse},
                                                             {2, Reason::Shape},
                                                             {3, Reason::Correction},
                                                             {4, Reason::Shape},
                                                             {5, Reason::Correction}}));
}

}  // namespace
