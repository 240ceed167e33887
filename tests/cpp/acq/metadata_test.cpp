/*
 * Checks how metadata YAML is read, reported on and written back. One test follows a full document
 * through reading, writing and a second read; another gives one broken document per case and
 * compares the exact error text; the last shows that an unknown top-level key is accepted but left
 * out of the output.
 */
#include "acq/storage/metadata.hpp"

#include <gtest/gtest.h>

namespace {

using acq::Metadata;
using acq::MetadataError;

constexpr const char* kMetadata = R"(params:
  model: kelvicv3
  channels: 4
  windows: 512
  samples: 64
  chanmask: 0xC00
  stop_word: "FACE"
  n_channel_headers: 1
  label: "12"
  list: [1, 2.5, x]
registers:
  a: 1
)";

TEST(Metadata, ExtraKeysAreKeptInFileOrderAndWrittenAfterSamples) {
    auto metadata = Metadata::from_yaml(kMetadata);
    ASSERT_TRUE(metadata.has_value()) << metadata.error().debug();
    EXPECT_EQ(metadata->params.model, "kelvicv3");
    EXPECT_EQ(metadata->params.channels, 4u);
    // Four of the nine keys have fields of their own, so five remain here.
    ASSERT_EQ(metadata->params.extra.size(), 5u);
    EXPECT_EQ(metadata->params.extra[0].first, "chanmask");
    EXPECT_EQ(metadata->params.extra[2].first, "n_channel_headers");

    auto text = metadata->to_yaml();
    ASSERT_TRUE(text.has_value());
    // Values come back in a uniform style: 0xC00 is written as decimal 3072 and the inline list as
    // a block list, while "FACE" and "12" keep their quotes, so the label stays text and does not
    // turn into a number.
    EXPECT_EQ(*text, R"(params:
  model: kelvicv3
  channels: 4
  windows: 512
  samples: 64
  chanmask: 3072
  stop_word: "FACE"
  n_channel_headers: 1
  label: "12"
  list:
    - 1
    - 2.5
    - x
registers:
  a: 1
)");
    auto again = Metadata::from_yaml(*text);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->params.find("stop_word").Scalar(), "FACE");
}

TEST(Metadata, ReaderErrorsNameTheField) {
    struct Case {
        const char* yaml;
        const char* message;
    };
    // A quoted "1" is refused just like -1: the field takes an unsigned number, not text that
    // looks like one.
    const Case cases[] = {
        {"params: {model: x, channels: 1, windows: 1}\nregisters: {}\n",
         "params: missing field `samples`"},
        {"params: {model: x, channels: 1, windows: 1, samples: 1}\n",
         "metadata: missing field `registers`"},
        {"params: {model: x, channels: 1, windows: 1, samples: 1}\nregisters: {}\nregisters: {}\n",
         "metadata: duplicate field `registers`"},
        {"params: {model: x, channels: \"1\", windows: 1, samples: 1}\nregisters: {}\n",
         "params.channels: invalid value, expected u64"},
        {"params: {model: x, channels: -1, windows: 1, samples: 1}\nregisters: {}\n",
         "params.channels: invalid value, expected u64"},
    };
    for (const auto& c : cases) {
        auto metadata = Metadata::from_yaml(c.yaml);
        ASSERT_FALSE(metadata.has_value()) << c.yaml;
        EXPECT_EQ(metadata.error().kind, MetadataError::Kind::Serialization);
        EXPECT_EQ(metadata.error().detail, c.message);
    }
}

TEST(Metadata, OtherTopLevelKeysAreSkipped) {
    auto metadata = Metadata::from_yaml(
        "comment: hi\nparams: {model: x, channels: 1, windows: 2, samples: 3}\nregisters: {}\n");
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->to_yaml()->find("comment"), std::string::npos);
}

}  // namespace
