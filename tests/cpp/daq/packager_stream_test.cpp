#include "daq/workers/packager_stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <numeric>
#include <random>

#include "daq/workers/packager_loop.hpp"
#include "pipeline_support.hpp"

namespace {

using daq::workers::BoardChunk;
using daq::workers::ByteDrop;
using daq::workers::EventBatch;
using daq::workers::PipelineStats;
using daq::workers::packager::Boundary;
using daq::workers::packager::Bytes;
using daq::workers::packager::PackagerConfig;
using daq::workers::packager::PackagerStream;
using daq::workers::packager::Packages;
using daq::workers::packager::take_arrivals;
using pipeline_support::concat;
using pipeline_support::filler;

const Bytes kEvent = {0xF1, 0xF2, 0xF3, 0xF4};
const Bytes kAnswer = {0xFA, 0xFB};
const PackagerConfig kConfig{"kelvicv3", kEvent, kAnswer};

std::uint64_t dropped(const PipelineStats& stats, ByteDrop reason) {
    return stats.bytes_dropped[std::to_underlying(reason)].load();
}

// Feeds the chunks through a stream the way a packager task does and collects what is cut.
struct Fed {
    std::vector<Bytes> events;
    std::vector<Bytes> answers;
};
Fed feed(PackagerStream& stream, std::vector<BoardChunk> chunks) {
    Fed fed;
    take_arrivals(
        stream, chunks,
        [&](PackagerStream& cutting) {
            const EventBatch batch = cutting.cut_events(fed.answers);
            EXPECT_EQ(batch.bytes.size(),
                      std::accumulate(batch.sizes.begin(), batch.sizes.end(), std::uint64_t{0}));
            for (Bytes& e : batch.events())
                fed.events.push_back(std::move(e));
        },
        [](Boundary) {});
    return fed;
}

// Bytes as a reader hands them over with `room` in front of them. The room holds stop words, so
// any of it taken for board data shows as events that were never sent.
daq::util::OffsetBytes with_room(const Bytes& bytes, std::size_t room) {
    Bytes buffer;
    while (buffer.size() < room)
        buffer.push_back(kEvent[buffer.size() % kEvent.size()]);
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    return {std::move(buffer), room};
}

std::vector<BoardChunk> split(const Bytes& bytes, std::size_t at, bool gap_after = false) {
    return {{Bytes(bytes.begin(), bytes.begin() + at)},
            {Bytes(bytes.begin() + at, bytes.end()), 0, gap_after}};
}

// Where data is lost, what is cut and what is counted, chunk by chunk.
TEST(PackagerStream, LossesDiscardThePackageInProgressAndNothingElse) {
    const Bytes one = concat({filler(20, 1), kEvent});
    const Bytes two = concat({filler(30, 2), kEvent});
    const Bytes three = concat({filler(25, 3), kEvent});
    struct Case {
        const char* name;
        std::vector<BoardChunk> chunks;
        std::vector<Bytes> events;
        ByteDrop reason;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {"a gap inside an event: the parts on both sides are dropped",
         {{concat({one, Bytes(two.begin(), two.begin() + 10)})},
          {concat({Bytes(two.begin() + 20, two.end()), three}), 0, true}},
         {one, three},
         ByteDrop::Gap,
         10 + (two.size() - 20)},
        {"a gap right after an event: the next one may have lost its start, so it goes too",
         {{one}, {concat({two, three}), 0, true}},
         {one, three},
         ByteDrop::Gap,
         two.size()},
        {"a stop word split by a gap is no stop word",
         {{concat({one, Bytes(two.begin(), two.end() - 2)})},
          {concat({Bytes(two.end() - 1, two.end()), three}), 0, true}},
         {one},
         ByteDrop::Gap,
         two.size() - 2 + 1 + three.size()},
        {"the end of a stream drops its unterminated package",
         {{concat({one, filler(7)})}, {{}, 0, false, true}, {three}},
         {one, three},
         ByteDrop::Unterminated,
         7},
        {"a new stream never continues the old one's package",
         {{concat({one, filler(7)})}, {three, 1}},
         {one, three},
         ByteDrop::Unterminated,
         7},
        {"bytes of a replaced stream are dropped",
         {{one, 2}, {filler(9), 1}, {three, 2}},
         {one, three},
         ByteDrop::Unterminated,
         9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineStats stats;
        PackagerStream stream(kConfig, stats);
        const Fed fed = feed(stream, c.chunks);
        EXPECT_EQ(fed.events, c.events);
        EXPECT_EQ(dropped(stats, c.reason), c.dropped);
    }
}

// The bytes left over from a cut go into the room in front of the next chunk, so the chunk is
// not copied: the events cut from it go on in its memory. Without room enough it is copied.
TEST(PackagerStream, TheBytesHeldGoIntoTheRoomBeforeTheNextChunk) {
    const Bytes one = concat({filler(20, 1), kEvent});
    const Bytes two = concat({filler(30, 2), kEvent});
    const std::size_t held = 10;  // the part of `two` in the first chunk
    for (std::size_t room : {0, 9, 10, 64}) {
        SCOPED_TRACE(room);
        PipelineStats stats;
        PackagerStream stream(kConfig, stats);
        std::vector<Bytes> answers;
        stream.adopt(with_room(concat({one, Bytes(two.begin(), two.begin() + held)}), room));
        const EventBatch first = stream.cut_events(answers);
        daq::util::OffsetBytes chunk = with_room(Bytes(two.begin() + held, two.end()), room);
        const std::uint8_t* memory = chunk.data() - chunk.start();
        stream.adopt(std::move(chunk));
        const EventBatch second = stream.cut_events(answers);
        EXPECT_EQ(first.events(), std::vector<Bytes>{one});
        EXPECT_EQ(second.events(), std::vector<Bytes>{two});
        EXPECT_EQ(second.bytes.data() - second.bytes.start() == memory, room >= held);
    }
}

// Bytes still buffered when the task goes count as discarded by the reset.
TEST(PackagerStream, BytesHeldWhenTheTaskEndsCountAsReset) {
    PipelineStats stats;
    {
        PackagerStream stream(kConfig, stats);
        (void)feed(stream, split(concat({filler(20), kEvent, filler(11)}), 5));
    }
    EXPECT_EQ(dropped(stats, ByteDrop::Reset), 11u);
}

// A sequence-stamped stream of events of random lengths, cut into random chunks, with random
// losses (chunks left out, the next one marked), restarts and answers in between: every event
// cut is one the board sent, whole; every event missing lies in a run next to a gap, at most
// one run per gap; and every byte fed is cut or counted as dropped.
TEST(PackagerStream, RandomLossesNeverMakeACorruptedEventAndEveryByteIsAccounted) {
    std::mt19937 random(14);
    for (int round = 0; round < 30; ++round) {
        std::map<Bytes, std::size_t> sent;  // event -> its number
        Bytes board;
        std::size_t answers_sent = 0;
        for (std::size_t n = 0; n < 200; ++n) {
            Bytes event =
                concat({filler(20, static_cast<std::uint8_t>(n % 128)),
                        Bytes{static_cast<std::uint8_t>(n / 128)},
                        filler(random() % 300, static_cast<std::uint8_t>(random())), kEvent});
            sent.emplace(event, n);
            board.insert(board.end(), event.begin(), event.end());
            if (random() % 10 == 0) {
                board.insert(board.end(), {0xAD, 1, 2, 3});
                board.insert(board.end(), kAnswer.begin(), kAnswer.end());
                ++answers_sent;
            }
        }
        PipelineStats stats;
        std::uint64_t fed_bytes = 0;
        std::uint64_t gaps = 0;
        std::vector<BoardChunk> chunks;
        bool lost = false;
        for (std::size_t at = 0; at < board.size();) {
            const std::size_t size = std::min(board.size() - at, 1 + random() % 200);
            if (random() % 25 == 0) {
                lost = true;
            } else {
                // Readers leave room in front of some chunks: none, too little or enough.
                const std::size_t room = std::array<std::size_t, 4>{0, 0, 40, 400}[random() % 4];
                chunks.push_back(
                    {with_room(Bytes(board.begin() + at, board.begin() + at + size), room), 0,
                     std::exchange(lost, false)});
                gaps += chunks.back().gap_before;
                fed_bytes += size;
            }
            at += size;
        }
        if (lost) {  // the reader ends the stream with the loss marked
            chunks.push_back({{}, 0, true, true});
            ++gaps;
        }
        Fed fed;
        {
            PackagerStream stream(kConfig, stats);
            // Arrivals of a few chunks each, as the channel delivers them.
            for (std::size_t from = 0; from < chunks.size();) {
                const std::size_t count = std::min(chunks.size() - from, 1 + random() % 5);
                Fed part = feed(stream, std::vector<BoardChunk>(chunks.begin() + from,
                                                                chunks.begin() + from + count));
                fed.events.insert(fed.events.end(), part.events.begin(), part.events.end());
                fed.answers.insert(fed.answers.end(), part.answers.begin(), part.answers.end());
                from += count;
            }
        }
        std::vector<std::size_t> numbers;
        std::uint64_t cut_bytes = 0;
        for (const Bytes& event : fed.events) {
            auto found = sent.find(event);
            ASSERT_NE(found, sent.end()) << "round " << round << ": a corrupted event";
            numbers.push_back(found->second);
            cut_bytes += event.size();
        }
        for (const Bytes& answer : fed.answers)
            cut_bytes += answer.size();
        ASSERT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
        std::size_t runs = 0;
        std::size_t expected = 0;
        for (std::size_t n : numbers) {
            runs += n != expected;
            expected = n + 1;
        }
        runs += expected != sent.size();
        EXPECT_LE(runs, gaps) << "round " << round;
        EXPECT_EQ(stats.stream_gaps.load(), gaps);
        const std::uint64_t all_dropped = std::accumulate(
            stats.bytes_dropped.begin(), stats.bytes_dropped.end(), std::uint64_t{0},
            [](std::uint64_t sum, const auto& c) { return sum + c.load(); });
        EXPECT_EQ(cut_bytes + all_dropped, fed_bytes) << "round " << round;
        if (gaps == 0) {
            EXPECT_EQ(numbers.size(), sent.size());
        }
    }
}

}  // namespace
