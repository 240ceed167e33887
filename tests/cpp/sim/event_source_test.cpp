/*
 * Checks the simulated event source against the real packager: for each supported model family it
 * builds a source from metadata and stop words, regenerates events from their number, and streams
 * them through the packager in random portions to see that they are cut exactly where they end. A
 * last test feeds configurations that must be refused and checks the reason given. Creation
 * returns either a source or an error text, so each test looks at that result before using the
 * source. Seeds are fixed, which makes every run the same.
 */
#include "sim/event_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "daq/workers/packager_packages.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kFaceFeed = {0xFA, 0xCE, 0xFE, 0xED};
const Bytes kBeef = {0xBE, 0xEF};
const Bytes kCafe = {0xCA, 0xFE};

// The parameters go into a YAML flow mapping, so they are written as "key: value" pairs separated
// by commas, without braces.
std::string metadata(const std::string& params) {
    return "params: {" + params + "}\nregisters: {}\n";
}

sim::SourceConfig config(const std::string& params, Bytes stop = kFaceFeed, Bytes answer = kCafe) {
    sim::SourceConfig c;
    c.metadata = metadata(params);
    c.event_stop_word = std::move(stop);
    c.answer_stop_word = std::move(answer);
    c.seed = 11;
    // The pool is smaller than the event numbers tried below, so 63 and 64 lie on either side of
    // its end.
    c.pool_size = 64;
    return c;
}

// One accepted configuration, used for every FamilyTest. The stop word must suit the model, and
// packages_per_event must agree with the parameters: 32 packages over 8 channels and 12 over 3
// both mean four windows per event.
struct FamilyCase {
    std::string name;
    std::string params;
    Bytes stop_word;
    std::size_t packages_per_event = 1;  // falunv1: one package per window and channel
};

// Default settings of every family, and non-default masks, shifts and header counts that the
// layouts must follow as the parsers read them.
const FamilyCase kFamilies[] = {
    {"kelvicv3", "model: kelvicv3, channels: 4, windows: 64, samples: 64", kFaceFeed},
    {"kelvicv3_unshifted",
     "model: kelvicv3, channels: 4, windows: 1024, samples: 32, n_last_bits: 0, datamask: 0xFFF, "
     "windmask: 0x3FF, n_event_headers: 2, n_footer_words: 3",
     kFaceFeed},
    {"tavikv3", "model: tavikv3, channels: 4, windows: 64, samples: 64", kBeef},
    {"tavikv3_two_header_words",
     "model: tavikv3, channels: 2, windows: 256, samples: 16, n_event_headers: 2, chanmask: 0x200",
     kBeef},
    {"pelorv2", "model: pelorv2, channels: 4, windows: 64, samples: 64", kBeef},
    {"gorvan", "model: gorvan, channels: 8, windows: 64, samples: 64", kFaceFeed},
    {"gorvan_more_headers",
     "model: gorvan, channels: 12, windows: 32, samples: 20, n_event_headers: 4, "
     "n_window_headers: 3",
     kFaceFeed},
    {"peloroc",
     "model: peloroc_pelor, channels: 8, windows: 64, samples: 64, chip_stop_word: 0x1FFF", kBeef},
    {"peloroc_one_chip",
     "model: peloroc_tavik, channels: 4, windows: 256, samples: 16, num_chips: 1, "
     "n_chip_headers: 2, chip_stop_word: 0x1FFE",
     kBeef},
    {"falunv1", "model: falunv1_mokur2, channels: 8, windows: 64, samples: 32, stop_word: 'beef'",
     kBeef, 32},
    {"falunv1_short_packages",
     "model: falunv1_mokur2, channels: 3, windows: 16, samples: 8, package_len: 13, stop_word: "
     "'face'",
     {0xFA, 0xCE},
     12},
};

class FamilyTest : public testing::TestWithParam<FamilyCase> {};

TEST_P(FamilyTest, EventsRegenerateFromTheSeedAndCarryTheirSequenceNumbers) {
    const auto& c = GetParam();
    auto source = sim::EventSource::create(config(c.params, c.stop_word));
    ASSERT_TRUE(source) << source.error();  // every pool event was parsed back and compared
    auto again = sim::EventSource::create(config(c.params, c.stop_word));
    ASSERT_TRUE(again);
    auto other_seed = config(c.params, c.stop_word);
    // Only the seed differs, so differing events show that it really reaches the data.
    other_seed.seed = 12;
    auto other = sim::EventSource::create(other_seed);
    ASSERT_TRUE(other);
    // The first numbers, both sides of the pool size, and values far beyond it up to the largest
    // 32-bit number.
    for (std::uint64_t n : {0ull, 1ull, 63ull, 64ull, 100'000ull, 0xFFFF'FFFFull}) {
        const Bytes event = source->event(n);
        EXPECT_EQ(event, again->event(n));
        EXPECT_NE(event, other->event(n));
        // An event holds its number only modulo what its fields can carry. With a modulus of 4096,
        // for example, event 100000 would read back as 1696.
        EXPECT_EQ(source->sequence_of(event), n % source->sequence_modulus());
        // Compares backwards from the end: the last bytes of the event must be the stop word.
        EXPECT_TRUE(std::equal(c.stop_word.rbegin(), c.stop_word.rend(), event.rbegin()));
    }
    // Windows follow each other on the ring.
    const sim::Readout& readout = source->readout(5);
    const std::uint64_t ring = readout.ring;
    // Starts at 1 because each label is compared with the one before. On a ring of 64, for
    // example, label 63 is followed by 0.
    for (std::uint64_t slot = 1; slot < readout.windows; ++slot)
        EXPECT_EQ(readout.label(slot), (readout.label(slot - 1) + 1) % ring);
}

// The oracle: events and answers streamed back to back and cut by the packager in arrivals of
// random sizes come out exactly as they went in.
TEST_P(FamilyTest, ThePackagerCutsTheStreamExactlyAtEventEnds) {
    const auto& c = GetParam();
    auto source = sim::EventSource::create(config(c.params, c.stop_word));
    ASSERT_TRUE(source) << source.error();
    // Ends with the answer stop word, as the packager needs in order to recognise it.
    const Bytes answer = {0xAD, 0x05, 0x12, 0x34, 0x00, 0x07, 0xCA, 0xFE};
    Bytes stream;
    std::vector<Bytes> events;
    for (std::uint64_t n = 0; n < 300; ++n) {
        events.push_back(source->event(n));
        stream.insert(stream.end(), events.back().begin(), events.back().end());
        // Answers stand only between whole events, never inside one. The numbers 0, 7, ... 294
        // give the 43 answers expected below.
        if (n % 7 == 0)
            stream.insert(stream.end(), answer.begin(), answer.end());
    }
    const daq::workers::packager::PackagerConfig packager{c.name, c.stop_word, kCafe};
    daq::workers::packager::PackageBuffer buffer;
    std::vector<Bytes> cut, answers;
    std::mt19937 random(3);
    // `offset` counts stream bytes already delivered; `searched` counts bytes at the front of the
    // buffer that an earlier pass has looked through.
    std::size_t offset = 0, searched = 0;
    while (offset < stream.size()) {
        // Between 1 and 3000 bytes, cut to what is left. At least one byte per turn guarantees
        // progress, and the random ends can fall inside a stop word.
        const std::size_t n = std::min<std::size_t>(1 + random() % 3000, stream.size() - offset);
        buffer.append(std::span(stream).subspan(offset, n));
        offset += n;
        auto pass = daq::workers::packager::packages(buffer.bytes(), packager, searched);
        buffer.consume(pass.consumed);
        // Taken after consuming, so it counts just the unfinished rest: 500 bytes with 420
        // consumed leave 80 already searched. A stop word reaching across that mark must still be
        // found, or the comparison below fails.
        searched = buffer.size();
        cut.insert(cut.end(), pass.events.begin(), pass.events.end());
        answers.insert(answers.end(), pass.answers.begin(), pass.answers.end());
    }
    // Events cut whole, or for falunv1 in packages of equal length that the server glues.
    std::vector<Bytes> expected;
    for (const Bytes& event : events) {
        // With one package per event this is the whole event. With 12, package k covers the bytes
        // from k * length up to (k + 1) * length.
        const std::size_t length = event.size() / c.packages_per_event;
        for (std::size_t k = 0; k < c.packages_per_event; ++k)
            expected.emplace_back(event.begin() + k * length, event.begin() + (k + 1) * length);
    }
    EXPECT_EQ(cut, expected);
    // Compared apart from the events, so an answer taken for an event, or glued to one, shows up
    // in both lists.
    EXPECT_EQ(answers, std::vector<Bytes>(43, answer));
    // The stream ends with a complete event, since 299 is not a multiple of 7, so nothing may be
    // left over.
    EXPECT_TRUE(buffer.empty());
}

// The names become part of the test names, so they must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Families, FamilyTest, testing::ValuesIn(kFamilies),
                         [](const auto& info) { return info.param.name; });

// A configuration that must be refused; `message` is a part of the expected error text, not all of
// it.
struct Refusal {
    std::string params;
    Bytes stop_word;
    Bytes answer_word;
    std::string message;
};

TEST(EventSource, RefusesWhatCannotGiveCleanlyCutParsableEvents) {
    // Accepted with kFaceFeed and kCafe, as the first family shows, so the rows using it fail
    // because of their stop words alone.
    const std::string kelvic = "model: kelvicv3, channels: 4, windows: 64, samples: 64";
    // The stop word rows keep cuts unambiguous: AB CD AB ends with its own first byte, ED FA
    // begins with the last byte of FA CE FE ED, and CE FE lies inside it. Most other rows change a
    // parameter or two of a layout accepted above, such as 6 channels for gorvan instead of 8. The
    // last asks for 256 * 65536 * 4096 = 2^36 samples.
    const Refusal cases[] = {
        {"model: tavikv3, channels: 4, windows: 64, samples: 64", kFaceFeed, kCafe,
         "at most 2 bytes"},
        {kelvic, {0x01, 0xFE}, kCafe, "a byte of 0x20"},
        {kelvic, {0xFE}, kCafe, "at least 2 bytes"},
        {kelvic, {0xAB, 0xCD, 0xAB}, kCafe, "overlap itself"},
        {kelvic, kFaceFeed, {0xED, 0xFA}, "overlap"},
        {kelvic, kFaceFeed, {0xCE, 0xFE}, "contain"},
        {"model: kelvicv3, channels: 4, windows: 64, samples: 64, chanmask: 0xC000, "
         "chan_shift: 14",
         kFaceFeed, kCafe, "0x2000"},
        {"model: kelvicv3, channels: 4, windows: 64, samples: 64, n_event_headers: 4", kFaceFeed,
         kCafe, "n_event_headers + n_footer_words"},
        {"model: kelvicv3, channels: 8, windows: 64, samples: 64", kFaceFeed, kCafe,
         "kelvicv3 mask"},
        {"model: kelvicv3, channels: 4, windows: 4, samples: 64", kFaceFeed, kCafe, "windows - 1"},
        {"model: gorvan, channels: 6, windows: 64, samples: 64", kFaceFeed, kCafe, "multiple of 4"},
        {"model: peloroc_pelor, channels: 8, windows: 64, samples: 64", kBeef, kCafe,
         "chip_stop_word below 0x2000"},
        {"model: peloroc_pelor, channels: 8, windows: 64, samples: 64, num_chips: 4, "
         "chip_stop_word: 0x1FFF",
         kBeef, kCafe, "at most 2 chips"},
        {"model: falunv1_mokur2, channels: 8, windows: 64, samples: 32", kBeef, kCafe,
         "must be the event stop word"},
        {"model: kelvicv4, channels: 8, windows: 64, samples: 64", kFaceFeed, kCafe,
         "no simulated events"},
        {"model: kelvicv3, channels: 0, windows: 64, samples: 64", kFaceFeed, kCafe, "1-256"},
        {"model: [kelvicv3", kFaceFeed, kCafe, "does not parse"},
        {"model: gorvan, channels: 256, windows: 65536, samples: 4096", kFaceFeed, kCafe,
         "too large"},
    };
    for (const auto& c : cases) {
        auto source = sim::EventSource::create(config(c.params, c.stop_word, c.answer_word));
        // Stops the test at the first accepted row, because reading the error below needs a
        // refusal.
        ASSERT_FALSE(source) << c.params;
        // Looks for the reason as well, so a row refused for some other cause does not pass.
        EXPECT_NE(source.error().find(c.message), std::string::npos) << source.error();
    }
}

}  // namespace
