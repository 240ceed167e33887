/*
 * Checks how board bytes are cut into events and answers, from the pure cutting function up to a
 * worker running on a runtime. A slow reference written here states the cutting rules; hand-worked
 * examples pin it down, and random streams then compare the fast pass and the packager stream with
 * it, whole and in pieces. The worker tests push chunks into one channel and read events and
 * answers from two others, using a marker answer to learn that earlier bytes were taken before
 * they reconfigure, reset or stop.
 */
#include "daq/workers/packager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "daq/workers/packager_loop.hpp"
#include "daq/workers/packager_packages.hpp"
#include "daq/workers/packager_stream.hpp"
#include "pipeline_support.hpp"
#include "support/log_capture.hpp"

namespace {

using daq::workers::BoardChunk;
using daq::workers::BrokenInvariant;
using daq::workers::ByteDrop;
using daq::workers::PipelineStats;
using daq::workers::packager::Bytes;
using daq::workers::packager::PackageBuffer;
using daq::workers::packager::PackagerConfig;
using daq::workers::packager::PackagerStream;
using daq::workers::packager::Packages;
using daq::workers::packager::PackageWorker;
using daq::workers::packager::PackageWorkerError;
using logging::Level;
using pipeline_support::collect;
using pipeline_support::concat;
using pipeline_support::filler;
using namespace std::chrono_literals;

// Four bytes against the answer word's two matters for the lengths below: a package counts as an
// event from 19 bytes on with this pair, because the length test uses the answer word's size and
// not the event word's.
const Bytes kEvent = {0xF1, 0xF2, 0xF3, 0xF4};
const Bytes kAnswer = {0xFA, 0xFB};
// An answer package that tells a test when the packager task has taken what came with it.
const Bytes kMarker = concat({Bytes{0xAD}, filler(7), kAnswer});

PackagerConfig config_with(Bytes event_stop_word, Bytes answer_stop_word,
                           std::string model = "kelvicv3") {
    return PackagerConfig{std::move(model), std::move(event_stop_word),
                          std::move(answer_stop_word)};
}

// The cutting rules transcribed position by position, with the one addition that an answer
// ending before the previous package's end is not cut.
Packages reference_packages(const Bytes& buffer, const PackagerConfig& config,
                            std::size_t searched) {
    // With `last` the end of the previous package, d is the length the package would have if an
    // answer word began at i. Above 16 only the event word can cut, up to 16 only the answer word,
    // so one position yields at most one package. With the 4-byte event word and 2-byte answer
    // word, an event word at 14 gives d = 14 + 2 - 0 = 16 and cuts nothing; at 15 it gives 17 and
    // cuts 19 bytes.
    const Bytes& e = config.event_stop_word;
    const Bytes& a = config.answer_stop_word;
    // The length test has to come first, since it keeps std::equal from reading past the buffer. A
    // word only partly arrived therefore does not match, and an empty word matches at any
    // position.
    auto matches = [&](std::size_t at, const Bytes& word) {
        return at + word.size() <= buffer.size() &&
               std::equal(word.begin(), word.end(), buffer.begin() + at);
    };
    Packages result;
    const std::size_t window = std::max(e.size(), a.size());
    // Stepping back by the longer word finds one that began in an earlier piece. With 18 bytes
    // searched and a 4-byte window the scan restarts at 14, so an event word at 16 whose last two
    // bytes have just arrived is seen. The comparison keeps the unsigned subtraction from wrapping
    // when less than a window was searched.
    std::size_t i = searched > window ? searched - window : 0;
    std::size_t last = 0;
    while (i < buffer.size()) {
        // After a cut, i still advances by one and so lies before `last` for a while. Taking the
        // smaller of the two keeps the subtraction from wrapping and makes d just the answer
        // word's size there.
        const std::size_t d = i + a.size() - std::min(last, i);
        if (matches(i, e) && d > 16) {
            result.events.emplace_back(buffer.begin() + last, buffer.begin() + i + e.size());
            // The last condition keeps the range from running backwards. After an event ending at
            // 24, an answer word F2 F3 at 21 ends at 23 and is skipped, while F3 F4 at 22 ends
            // exactly at 24 and gives an empty answer.
            last = i + e.size();
        } else if (matches(i, a) && d <= 16 && i + a.size() >= last) {
            result.answers.emplace_back(buffer.begin() + last, buffer.begin() + i + a.size());
            last = i + a.size();
        }
        ++i;
    }
    // Bytes from here on belong to an unfinished package; the caller must keep them and present
    // them again at the front of the next buffer. Zero means that nothing was cut or that only
    // empty packages were.
    result.consumed = last;
    return result;
}

struct CutCase {
    const char* name;
    PackagerConfig config;
    Bytes stream;
    std::vector<Bytes> answers;
    std::vector<Bytes> events;
    // How many leading bytes of `stream` the pass uses up; the remainder would stay buffered.
    std::size_t consumed;
};

TEST(Packages, CuttingExamples) {
    const Bytes head = filler(20);
    // The expected values follow from d. In the answer-then-event case the answer ends at 6 and
    // the event word starts at 21, so d = 21 + 2 - 6 = 17 and the event has 19 bytes, which leaves
    // 25 consumed and 3 buffered. With an empty event word and a 2-byte answer word, d first
    // reaches 17 at 15 bytes past the last cut, so 40 bytes give two events of 15 and leave 10.
    const CutCase cases[] = {
        {"20 bytes ending in E are one event",
         config_with(kEvent, kAnswer),
         concat({filler(16), kEvent}),
         {},
         {concat({filler(16), kEvent})},
         20},
        {"20 bytes ending in A stay buffered",
         config_with(kEvent, kAnswer),
         concat({filler(18), kAnswer}),
         {},
         {},
         0},
        {"10 bytes ending in A are one answer",
         config_with(kEvent, kAnswer),
         concat({filler(8), kAnswer}),
         {concat({filler(8), kAnswer})},
         {},
         10},
        {"18 bytes ending in E are no event (d = 16)",
         config_with(kEvent, kAnswer),
         concat({filler(14), kEvent}),
         {},
         {},
         0},
        {"19 bytes ending in E are an event (d = 17)",
         config_with(kEvent, kAnswer),
         concat({filler(15), kEvent}),
         {},
         {concat({filler(15), kEvent})},
         19},
        {"answer then event then a partial package",
         config_with(kEvent, kAnswer),
         concat({filler(4), kAnswer, filler(15), kEvent, filler(3)}),
         {concat({filler(4), kAnswer})},
         {concat({filler(15), kEvent})},
         25},
        {"where both words match the event test comes first",
         config_with(kEvent, {0xF1, 0xF2}),
         concat({head, kEvent}),
         {},
         {concat({head, kEvent})},
         24},
        {"a short package ending in both words is an answer",
         config_with(kEvent, {0xF1, 0xF2}),
         concat({filler(2), kEvent}),
         {concat({filler(2), Bytes{0xF1, 0xF2}})},
         {},
         4},
        {"an answer word inside the event word ending early cuts nothing",
         config_with(kEvent, {0xF2, 0xF3}),
         concat({head, kEvent, filler(3), Bytes{0xF2, 0xF3}}),
         {concat({filler(3), Bytes{0xF2, 0xF3}})},
         {concat({head, kEvent})},
         29},
        {"an answer word ending with the event word gives an empty answer",
         config_with(kEvent, {0xF3, 0xF4}),
         concat({head, kEvent}),
         {Bytes{}},
         {concat({head, kEvent})},
         24},
        {"an empty event word cuts events of 17 - |A| bytes",
         config_with({}, kAnswer),
         filler(40),
         {},
         {filler(15), filler(15, 15)},
         30},
        {"an empty answer word cuts one-byte answers after an empty one",
         config_with(kEvent, {}),
         filler(3),
         {Bytes{}, Bytes{0}, Bytes{1}},
         {},
         2},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Packages cut = daq::workers::packager::packages(c.stream, c.config, 0);
        EXPECT_EQ(cut.answers, c.answers);
        EXPECT_EQ(cut.events, c.events);
        EXPECT_EQ(cut.consumed, c.consumed);
        // The reference runs over the same table, so the random tests below compare against rules
        // that have themselves been held to hand-worked results.
        Packages reference = reference_packages(c.stream, c.config, 0);
        EXPECT_EQ(reference.answers, c.answers);
        EXPECT_EQ(reference.events, c.events);
    }
}

// What a packager loop has produced after the stream arrived in pieces.
struct StreamOutcome {
    std::vector<Bytes> answers;
    std::vector<Bytes> events;
    // The unfinished package after the last piece.
    Bytes left;
};

// Plays the part of a packager loop around `cut`, which takes the buffer and the number of bytes
// already searched and returns Packages. `splits` holds the ascending end positions of the pieces,
// so bytes of the stream after the last split are not fed.
template <class Cut>
StreamOutcome cut_in_pieces(const Bytes& stream, const std::vector<std::size_t>& splits, Cut cut) {
    StreamOutcome outcome;
    Bytes buffer;
    std::size_t searched = 0;
    std::size_t from = 0;
    for (std::size_t to : splits) {
        buffer.insert(buffer.end(), stream.begin() + from, stream.begin() + to);
        from = to;
        Packages pass = cut(buffer, searched);
        buffer.erase(buffer.begin(), buffer.begin() + pass.consumed);
        // Everything still buffered has been through a pass, so the next one need only look at new
        // bytes and the window before them. This must be set after the erase, because positions
        // count from the new front of the buffer.
        searched = buffer.size();
        for (Bytes& p : pass.answers)
            outcome.answers.push_back(std::move(p));
        for (Bytes& p : pass.events)
            outcome.events.push_back(std::move(p));
    }
    outcome.left = buffer;
    return outcome;
}

// Random streams over a small alphabet, so stop words, partial stop words and overlapping
// occurrences are frequent, arriving in random pieces: the fast pass must agree with the
// transcribed rules, and the result must not depend on where the stream was split. (An empty
// stop word matches at a pass's first position again, so for those the split matters by rule.)
TEST(Packages, AgreesWithTheRulesOnRandomStreamsSplitAnywhere) {
    const Bytes alphabet = {0xF1, 0xF2, 0xF3, 0xF4, 0xFA, 0xFB, 0x00};
    // The pairs cover words that overlap or contain each other, equal words, where d alone
    // decides, and empty ones. The 17-byte answer word makes d at least 17 everywhere, so no
    // answer can be cut with it.
    const std::vector<std::pair<Bytes, Bytes>> words = {
        {kEvent, kAnswer},
        {kEvent, {0xF2, 0xF3}},
        {kEvent, {0xF3, 0xF4}},
        {kEvent, {0xF1}},
        {{0xF1}, {0xF1}},
        {{}, kAnswer},
        {kEvent, {}},
        {{}, {}},
        {{0xF1, 0xF1}, {0xF1, 0xF1, 0xF1}},
        {{0xF2}, Bytes(17, 0xF2)},
    };
    std::mt19937 random(20240521);
    for (const auto& [e, a] : words) {
        const PackagerConfig config = config_with(e, a);
        for (int round = 0; round < 40; ++round) {
            // The length may be 0, in which case there are no splits and `cut` is not called for
            // the pieces at all.
            Bytes stream(std::uniform_int_distribution<std::size_t>(0, 600)(random));
            for (auto& byte : stream)
                byte = alphabet[random() % alphabet.size()];
            std::vector<std::size_t> splits;
            for (std::size_t at = 0; at < stream.size();) {
                at = std::min(stream.size(), at + 1 + random() % 40);
                splits.push_back(at);
            }
            auto fast = cut_in_pieces(stream, splits, [&](const Bytes& b, std::size_t s) {
                return daq::workers::packager::packages(b, config, s);
            });
            auto rules = cut_in_pieces(stream, splits, [&](const Bytes& b, std::size_t s) {
                return reference_packages(b, config, s);
            });
            // One single pass over the full stream, the yardstick for independence from the
            // splits.
            auto whole = cut_in_pieces(stream, {stream.size()}, [&](const Bytes& b, std::size_t s) {
                return reference_packages(b, config, s);
            });
            ASSERT_EQ(fast.answers, rules.answers) << config.debug() << " round " << round;
            ASSERT_EQ(fast.events, rules.events) << config.debug() << " round " << round;
            ASSERT_EQ(fast.left, rules.left) << config.debug() << " round " << round;
            if (e.empty() || a.empty())
                continue;
            ASSERT_EQ(rules.answers, whole.answers) << config.debug() << " round " << round;
            ASSERT_EQ(rules.events, whole.events) << config.debug() << " round " << round;
        }
    }
}

// The largest event size transcribed over the whole stream: the rules' events, of which those
// longer than the size are garbage, each dropped and logged once; and the bytes left over,
// garbage too once no stop word can end them as an event of that size.
struct GarbageOutcome {
    std::vector<Bytes> events;
    std::vector<std::size_t> garbage;  // sizes, in stream order
};
// Cuts without regard to the limit first and sorts by size afterwards, so an overlong event still
// ends at its own stop word and the event behind it starts in the right place.
GarbageOutcome reference_with_largest(const Bytes& stream, const PackagerConfig& config,
                                      std::size_t largest) {
    GarbageOutcome outcome;
    Packages all = reference_packages(stream, config, 0);
    for (Bytes& event : all.events) {
        if (event.size() > largest)
            outcome.garbage.push_back(event.size());
        else
            outcome.events.push_back(std::move(event));
    }
    const std::size_t left = stream.size() - all.consumed;
    // A package of `largest` bytes without a stop word needs at least one more byte to end, so it
    // can no longer fit. The second bound matters for small limits: with a limit of 17 and a
    // 4-byte event word it is 20, so 19 bytes left over count as merely unterminated.
    if (left >= std::max(largest, 16 + config.event_stop_word.size()))
        outcome.garbage.push_back(left);
    return outcome;
}

// Rebuilds the expected log line, which is compared character for character. The same wording is
// expected for garbage left at the end of the stream, although no stop word followed it.
std::string garbage_message(std::size_t size, std::size_t largest) {
    return fmt::format(
        "Dropped {} bytes of board data: an event longer than the largest event size of {} "
        "bytes, up to and including the next event stop word",
        size, largest);
}

// Random streams whose events are of all lengths around the largest size, the stop words and
// their parts frequent, arriving in random pieces and ended by the connection: a packager
// stream keeps exactly the events of the transcribed rule, logs each run of garbage once with
// its size, counts every byte, and never holds more than the largest size.
TEST(PackagerStream, DropsEventsLongerThanTheLargestSizeWhateverThePieces) {
    const Bytes alphabet = {0xF1, 0xF2, 0xF3, 0xF4, 0xFA, 0xFB, 0x00};
    const std::vector<std::pair<Bytes, Bytes>> words = {{kEvent, kAnswer}, {{0xF1, 0xF2}, kAnswer}};
    std::mt19937 random(271828);
    for (const auto& [e, a] : words) {
        const PackagerConfig config = config_with(e, a);
        // The limit of 17 sits at the edge of the cutting rule. With the 4-byte event word the
        // shortest event has 19 bytes, so all are garbage; with the 2-byte word it has 15 + 2 =
        // 17, so events of exactly that size are kept and longer ones are not.
        for (const std::size_t largest : {std::size_t{17}, std::size_t{64}, std::size_t{300},
                                          daq::workers::packager::kDefaultMaxEventSize}) {
            for (int round = 0; round < 25; ++round) {
                SCOPED_TRACE(::testing::Message()
                             << config.debug() << " largest " << largest << " round " << round);
                Bytes stream;
                while (stream.size() < 6000) {
                    // One run in four may reach 999 bytes and the others stay below 100, which
                    // puts packages on both sides of the limits of 64 and 300.
                    const std::size_t run = random() % 4 == 0 ? random() % 1000 : random() % 100;
                    for (std::size_t i = 0; i < run; ++i)
                        stream.push_back(alphabet[random() % alphabet.size()]);
                    // An answer word after a long run ends nothing, since d is above 16 there, and
                    // the package goes on into the next run.
                    const Bytes& word = random() % 5 == 0 ? a : e;
                    stream.insert(stream.end(), word.begin(), word.end());
                }
                // The loop leaves at least 6000 bytes and at most 699 are taken off, so the size
                // cannot wrap.
                stream.resize(stream.size() - random() % 700);  // ends in a package, maybe long
                const GarbageOutcome expected = reference_with_largest(stream, config, largest);

                auto log = testing_support::LogCapture::install();
                PipelineStats stats;
                std::vector<Bytes> events;
                std::uint64_t cut_bytes = 0;  // of events and answers
                std::uint64_t most_held = 0;
                {
                    PackagerStream packager(config, stats, largest);
                    // Stands in for the reader and the consumers of the packages: it admits a
                    // chunk's bytes before they are fed and releases those of each event and
                    // answer cut. Bytes the stream drops are not released here, so the final check
                    // for zero in flight also requires the stream to release them itself.
                    auto take = [&](BoardChunk chunk) {
                        ASSERT_TRUE(stats.admit(chunk.bytes.size()));
                        std::vector<BoardChunk> arrivals;
                        arrivals.push_back(std::move(chunk));
                        std::vector<Bytes> answers;
                        daq::workers::packager::take_arrivals(
                            packager, arrivals,
                            [&](PackagerStream& cutting) {
                                for (Bytes& event : cutting.cut_events(answers).events()) {
                                    cut_bytes += event.size();
                                    stats.release(event.size());
                                    events.push_back(std::move(event));
                                }
                            },
                            [](daq::workers::packager::Boundary) {});
                        for (const Bytes& answer : answers) {
                            cut_bytes += answer.size();
                            stats.release(answer.size());
                        }
                        // What is still in flight is what the stream holds.
                        most_held = std::max(most_held, stats.bytes_in_flight.load());
                    };
                    for (std::size_t at = 0; at < stream.size();) {
                        const std::size_t size = std::min(stream.size() - at, 1 + random() % 400);
                        take({Bytes(stream.begin() + at, stream.begin() + at + size)});
                        at += size;
                    }
                    // An empty chunk that marks the end of the stream. It makes the packager give
                    // up the package in progress, so those bytes too are counted before the totals
                    // are compared.
                    take({{}, 0, false, true});
                }
                log->uninstall();
                EXPECT_EQ(events, expected.events);
                std::vector<std::string> logged;
                for (const auto& event : log->events())
                    if (event.level == Level::Warn)
                        logged.push_back(event.message);
                std::vector<std::string> messages;
                for (std::size_t size : expected.garbage)
                    messages.push_back(garbage_message(size, largest));
                // Comparing whole lists checks order and number as well: a garbage run spread over
                // several pieces must give one line with its full size, not one for each piece.
                EXPECT_EQ(logged, messages);
                const auto dropped = [&](ByteDrop reason) {
                    return stats.bytes_dropped[std::to_underlying(reason)].load();
                };
                EXPECT_EQ(dropped(ByteDrop::Oversized),
                          std::accumulate(expected.garbage.begin(), expected.garbage.end(),
                                          std::uint64_t{0}));
                // No gap is fed and the stream's end flushes what was held, so cut, oversized and
                // unterminated bytes must add up to the whole input.
                EXPECT_EQ(
                    cut_bytes + dropped(ByteDrop::Oversized) + dropped(ByteDrop::Unterminated),
                    stream.size());
                EXPECT_EQ(stats.bytes_in_flight.load(), 0u);
                // A package in progress is dropped once it reaches the size (or the 16 bytes
                // and a stop word past which any stop word ends an event).
                EXPECT_LT(most_held, std::max(largest, 16 + e.size()));
            }
        }
    }
}

// Compares the buffer with a plain vector that undergoes the same appends and erases. Empty pieces
// and consuming nothing or everything all occur, as the amount taken ranges from 0 up to and
// including the full size.
TEST(PackageBuffer, KeepsTheUnconsumedTailInOrder) {
    PackageBuffer buffer;
    Bytes expected;
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        Bytes piece = filler(random() % 50, static_cast<std::uint8_t>(round));
        buffer.append(piece);
        expected.insert(expected.end(), piece.begin(), piece.end());
        std::size_t take = random() % (expected.size() + 1);
        buffer.consume(take);
        expected.erase(expected.begin(), expected.begin() + take);
        ASSERT_TRUE(std::equal(buffer.bytes().begin(), buffer.bytes().end(), expected.begin(),
                               expected.end()));
    }
}

// Stop words print as decimal byte values, 0x12 as 18, and an empty word as an empty pair of
// brackets.
TEST(PackagerConfig, DebugForm) {
    EXPECT_EQ(config_with({0x12, 0x34, 0x56, 0x78}, {0x12, 0x34}).debug(),
              "PackagerConfig { model: \"kelvicv3\", event_stop_word: [18, 52, 86, 120], "
              "answer_stop_word: [18, 52] }");
    EXPECT_EQ(config_with({}, {}, "").debug(),
              "PackagerConfig { model: \"\", event_stop_word: [], answer_stop_word: [] }");
}

// A package worker on a running runtime, with the test holding the other channel ends.
class PackageWorkerTest : public ::testing::Test {
  protected:
    PackageWorkerTest() {
        auto [data_tx, data_rx] = daq::util::make_channel<BoardChunk>();
        auto [events_tx, events_rx] = daq::util::make_channel<daq::workers::EventBatch>();
        auto [answers_tx, answers_rx] = daq::util::make_channel<Bytes>();
        data_tx_ = std::move(data_tx);
        // The receiver is copied before the original is moved into the worker below, which lets a
        // test see how much is still queued. The test keeps the only sender of board bytes, so
        // resetting it closes that channel.
        data_rx_ = data_rx;
        events_rx_ = std::move(events_rx);
        answers_rx_ = std::move(answers_rx);
        worker_.emplace(std::move(data_rx), std::move(events_tx), std::move(answers_tx), 200ms);
        // The future becomes ready when the controller coroutine ends, which is how the tests and
        // the destructor tell whether it still runs.
        controller_ =
            boost::asio::co_spawn(runtime_.executor(), worker_->start(), boost::asio::use_future);
    }
    ~PackageWorkerTest() override {
        // Polls without waiting and stops only a controller that is still running. A test may have
        // stopped it already, and a request made after that can throw; an exception leaving a
        // destructor would end the process.
        if (controller_.wait_for(0s) != std::future_status::ready)
            (void)runtime_.sync(worker_->stop());
        log_->uninstall();
    }

    // Sends `bytes` after an answer and waits for the answer to be cut: the packager task has
    // taken the bytes then, and keeps what follows the answer buffered.
    void send_taken(const Bytes& bytes) {
        // Requires that the packager holds no partial package. The marker is 10 bytes long and is
        // cut as an answer only at the start of a package: behind 10 held bytes d would be 20,
        // nothing would be cut and the wait would fail.
        data_tx_.send({concat({kMarker, bytes})});
        ASSERT_EQ(collect(answers_rx_, 1), std::vector<Bytes>{kMarker});
    }

    // Members are destroyed in reverse order, so the worker goes before the runtime it runs on,
    // and the log capture, declared first, outlives both.
    std::shared_ptr<testing_support::LogCapture> log_ = testing_support::LogCapture::install();
    pipeline_support::Runtime runtime_;
    daq::util::Sender<BoardChunk> data_tx_;
    daq::util::Receiver<BoardChunk> data_rx_;
    daq::util::Receiver<daq::workers::EventBatch> events_rx_;
    daq::util::Receiver<Bytes> answers_rx_;
    // Optional because the worker needs channel ends that exist only once the constructor body has
    // run.
    std::optional<PackageWorker> worker_;
    std::future<void> controller_;
};

TEST_F(PackageWorkerTest, CutsEventsAndAnswersAndLogsTheAnswers) {
    const PackagerConfig config = config_with(kEvent, kAnswer, "");
    ASSERT_TRUE(runtime_.sync(worker_->set_configuration(config)));
    const Bytes event = concat({filler(16), kEvent});
    const Bytes answer = concat({Bytes{0xAD}, filler(7), kAnswer});
    // The event's stop word arrives split over two reads; the answer comes in the same pass.
    send_taken(Bytes(event.begin(), event.end() - 2));
    // Completes the 20-byte event and brings a 10-byte answer behind it, so one pass has to cut
    // both and send each to its own channel.
    data_tx_.send({concat({Bytes(event.end() - 2, event.end()), answer})});
    EXPECT_EQ(collect(events_rx_, 1), std::vector<Bytes>{event});
    EXPECT_EQ(collect(answers_rx_, 1), std::vector<Bytes>{answer});
    EXPECT_TRUE(log_->contains(Level::Debug, "Answer: [173, 0, 1, 2, 3, 4, 5, 6, 250, 251]"));
}

TEST_F(PackageWorkerTest, ConfigureDiscardsThePartialPackage) {
    ASSERT_TRUE(runtime_.sync(worker_->set_configuration(config_with(kEvent, kAnswer))));
    send_taken(filler(10, 100));
    // Even an equal configuration starts afresh. Had the 10 held bytes survived, the event would
    // arrive with 34 bytes instead of 24.
    ASSERT_TRUE(runtime_.sync(worker_->set_configuration(config_with(kEvent, kAnswer))));
    const Bytes event = concat({filler(20), kEvent});
    data_tx_.send({event});
    EXPECT_EQ(collect(events_rx_, 1), std::vector<Bytes>{event});
}

TEST_F(PackageWorkerTest, ResetWithoutConfigurationDiscardsTheQueueAndFails) {
    // Together the two chunks would form a 34-byte event, so if the reset left them queued, the
    // first event collected after configuring would be this one and not the one sent later.
    data_tx_.send({filler(30)});
    data_tx_.send({kEvent});
    auto reset = runtime_.sync(worker_->reset());
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(), PackageWorkerError::Kind::NotInitialized);
    EXPECT_EQ(data_rx_.size(), 0u);
    // Configured afterwards, the worker starts from the bytes that come next.
    ASSERT_TRUE(runtime_.sync(worker_->set_configuration(config_with(kEvent, kAnswer))));
    const Bytes event = concat({filler(20, 5), kEvent});
    data_tx_.send({event});
    EXPECT_EQ(collect(events_rx_, 1), std::vector<Bytes>{event});
}

TEST_F(PackageWorkerTest, ResetRestartsWithTheSameConfiguration) {
    ASSERT_TRUE(runtime_.sync(worker_->set_configuration(config_with(kEvent, kAnswer))));
    send_taken(filler(10, 100));
    ASSERT_TRUE(runtime_.sync(worker_->reset()));
    const Bytes event = concat({filler(20), kEvent});
    // Only these 24 bytes may come back; the 10 held before the reset must not appear in front of
    // them.
    data_tx_.send({event});
    EXPECT_EQ(collect(events_rx_, 1), std::vector<Bytes>{event});
}

TEST_F(PackageWorkerTest, StopEndsTheControllerAndLaterRequestsFail) {
    ASSERT_TRUE(runtime_.sync(worker_->set_configuration(config_with(kEvent, kAnswer))));
    ASSERT_TRUE(runtime_.sync(worker_->stop()));
    EXPECT_EQ(controller_.wait_for(2s), std::future_status::ready);
    // The packager task is gone too: nothing is cut any more.
    data_tx_.send({concat({filler(20), kEvent})});
    // That nothing arrives can only be shown by waiting, so the wait is kept short.
    EXPECT_TRUE(collect(events_rx_, 1, 100ms).empty());
    EXPECT_THROW(runtime_.sync(worker_->set_configuration(config_with(kEvent, kAnswer))),
                 BrokenInvariant);
}

TEST_F(PackageWorkerTest, TaskEndsWhenTheBoardBytesChannelCloses) {
    ASSERT_TRUE(runtime_.sync(worker_->set_configuration(config_with(kEvent, kAnswer))));
    const Bytes event = concat({filler(20), kEvent});
    data_tx_.send({event});
    // Closing the channel right after the send checks that bytes already queued are still cut
    // before the task ends.
    data_tx_.reset();
    EXPECT_EQ(collect(events_rx_, 1), std::vector<Bytes>{event});
    // The worker handle keeps a receiving end only; the last sender was the test's.
    EXPECT_TRUE(log_->wait_for(Level::Debug, "Package worker stopped"));
}

}  // namespace
