#include "acq/storage/yaml_bounds.hpp"

#include <gtest/gtest.h>

#include <string>

#include "acq/storage/metadata.hpp"

namespace {

using acq::yaml_bounds_violation;
using acq::YamlBounds;

// A "billion laughs" document: `levels` anchors, each a list of ten aliases to the one before.
std::string nested_aliases(int levels) {
    std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level < levels; ++level) {
        std::string previous = "*a" + std::to_string(level - 1);
        text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
        for (int i = 0; i < 10; ++i)
            text += (i ? ", " : "") + previous;
        text += "]\n";
    }
    return text;
}

std::string nested_lists(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(YamlBounds, RefusesCyclesExpansionAndDepth) {
    struct Case {
        std::string yaml;
        const char* message;  // part of the violation, or nullptr when within bounds
    };
    const Case cases[] = {
        {"registers: &r {a: *r}\n", "cycle"},
        {"a: &r [1, [2, *r]]\n", "cycle"},
        {nested_aliases(9), "nodes with aliases expanded"},
        {nested_aliases(4), nullptr},  // about 12 000 nodes expanded
        {nested_lists(64), nullptr},
        {nested_lists(65), "nested deeper than 64"},
        // Depth reached through an alias counts where the alias stands.
        {"a: &a " + nested_lists(40) + "\nb: " + std::string(20, '[') + "*a" + std::string(20, ']'),
         nullptr},
        {"a: &a " + nested_lists(40) + "\nb: " + std::string(30, '[') + "*a" + std::string(30, ']'),
         "nested deeper than 64"},
        {"a: &s x\nb: [*s, *s]\nc: &m {k: v}\nd: [*m, *m]\n", nullptr},
        {"a: [unclosed\n", nullptr},  // syntax errors are the loader's to report
    };
    for (const auto& c : cases) {
        auto violation = yaml_bounds_violation(c.yaml);
        if (!c.message) {
            EXPECT_FALSE(violation.has_value()) << c.yaml << ": " << *violation;
            continue;
        }
        ASSERT_TRUE(violation.has_value()) << c.yaml;
        EXPECT_NE(violation->find(c.message), std::string::npos) << *violation;
    }
}

TEST(YamlBounds, CountsEveryExpandedNodeAgainstTheLimit) {
    // The root, keys a and b, the anchored mapping (3 nodes) and its copy through the alias.
    const std::string yaml = "a: &v {k: v}\nb: *v\n";
    EXPECT_FALSE(yaml_bounds_violation(yaml, YamlBounds{9, 64}).has_value());
    EXPECT_TRUE(yaml_bounds_violation(yaml, YamlBounds{8, 64}).has_value());
}

TEST(YamlBounds, MetadataRefusesHostileDocumentsAsSerializationErrors) {
    const std::string params = "params: {model: x, channels: 1, windows: 1, samples: 1}\n";
    for (const std::string& registers :
         {std::string("registers: &r {a: *r}\n"), "registers:\n" + nested_aliases(9)}) {
        auto metadata = acq::Metadata::from_yaml(params + registers);
        ASSERT_FALSE(metadata.has_value()) << registers;
        EXPECT_EQ(metadata.error().kind, acq::MetadataError::Kind::Serialization);
    }
}

}  // namespace
