/*
 * Runs the fuzz targets briefly as ordinary tests. Seeds are chosen by target name: board targets
 * get a settings prefix joined to the bytes of a raw event, the others get byte strings written
 * out here. The driver starts from those seeds and runs the target until its budget is used, and
 * the number of runs goes into the test report. A global environment removes the chunk reader's
 * directory once the tests are done.
 */
#include "tests/fuzz/targets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "acq/calibration/gzip_support.hpp"
#include "acq/parsing/event_builders.hpp"
#include "tests/fuzz/driver.hpp"

namespace {

using vesk_fuzz::Bytes;
using namespace acq::testing;

// Settings prefix: channels, windows, samples, then `absent` settings left at their defaults.
Bytes prefix(std::uint8_t channels, std::uint16_t windows, std::uint8_t samples, int absent) {
    // Windows go high byte first: 256 becomes 1, 0, so prefix(4, 256, 8, 3) is 4, 1, 0, 8 and
    // three 0xFF.
    Bytes b = {channels, static_cast<std::uint8_t>(windows >> 8),
               static_cast<std::uint8_t>(windows & 0xFF), samples};
    b.insert(b.end(), static_cast<std::size_t>(absent), 0xFF);
    return b;
}

Bytes join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Valid inputs each target starts mutating from.
std::vector<Bytes> seeds(const std::string& target) {
    if (target == "kelvicv3")
        return {join(prefix(4, 8, 8, 13), to_bytes(kelvicv3_words(4, 3, 8))),
                join(prefix(4, 8, 8, 13), to_bytes(kelvicv3_words(2, 1, 8)))};
    if (target == "peloroc")
        return {join(prefix(8, 16, 8, 13), to_bytes(peloroc_words(2, 4, 2, 8)))};
    if (target == "tavikv3" || target == "pelorv2")
        return {join(prefix(4, 256, 8, target == "tavikv3" ? 12 : 3),
                     to_bytes(tavikv3_words(4, 3, 8, 254)))};
    // 32 samples match the default package length of 37: four leading words, the samples and the
    // stop word.
    if (target == "falunv1")
        return {join(prefix(4, 64, 32, 9), to_bytes(falunv1_words(4, 3)))};
    if (target == "gorvanv1")
        return {join(prefix(8, 8, 4, 3), to_bytes(gorvanv1_words(2, 4)))};
    if (target == "pedestals") {
        Bytes pickle = from_hex(
            "80025d7100285d7101285d7102284b01474004000000000000655d710328884afdffffff65654b04474015"
            "00"
            "0000000000867104857105652e");
        Bytes text = from_hex(
            "286c70300a286c70310a286c70320a49310a6146322e350a6161286c70330a4930310a61492d330a6161"
            "61282849340a46352e32350a7470340a7470350a612e");
        return {pickle, text, gzip_compress(pickle)};
    }
    // chunk_reader: two index entries, then the data file with a metadata block.
    Bytes chunk = {2, 12, 0, 0, 0, 3, 0, 0, 0,   15,  0,   0,   0,   1,   0,   0,  0,
                   1, 0,  0, 0, 4, 0, 0, 0, 'm', 'e', 't', 'a', 'a', 'b', 'c', 'd'};
    return {chunk};
}

class FuzzSmoke : public ::testing::TestWithParam<vesk_fuzz::Target> {};

TEST_P(FuzzSmoke, SurvivesRandomAndMutatedInputs) {
    const vesk_fuzz::Target target = GetParam();
    auto runs = vesk_fuzz::run_for_budget(target.run, seeds(target.name));
    RecordProperty("runs", static_cast<int>(runs));
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzSmoke, ::testing::ValuesIn(vesk_fuzz::kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

struct RemoveChunkReaderDir : ::testing::Environment {
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(vesk_fuzz::chunk_reader_dir(), ignored);
    }
};
// The initializer runs before main, which registers the environment ahead of the test run;
// GoogleTest owns the object and deletes it.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new RemoveChunkReaderDir);

}  // namespace
