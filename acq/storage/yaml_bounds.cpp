#include "acq/storage/yaml_bounds.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <sstream>
#include <unordered_map>
#include <vector>

namespace acq {
namespace {

struct Violation {
    std::string message;
};

// Counts nodes as if every alias were expanded, and the nesting depth they reach, refusing an
// alias to an anchor whose node is still open (a cycle). Throws Violation past a bound.
class ShapeCounter : public YAML::EventHandler {
  public:
    explicit ShapeCounter(YamlBounds bounds) : bounds_(bounds) {}

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor); }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  const std::string&) override {
        leaf(anchor);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto found = anchored_.find(anchor);
        if (found == anchored_.end())
            throw Violation{
                fmt::format("alias at line {} refers to its own anchor (a cycle)", mark.line + 1)};
        add(found->second.size, depth() + found->second.height);
    }

    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(anchor);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(anchor);
    }
    void OnMapEnd() override { close(); }

  private:
    // The expanded node count of a finished anchored node and the levels of collections it adds
    // where it stands (0 for a scalar, 1 for a flat collection).
    struct Shape {
        std::uint64_t size = 0;
        std::uint64_t height = 0;
    };

    struct Open {
        YAML::anchor_t anchor;
        std::uint64_t size_before;  // total_ when the collection opened
        std::uint64_t deepest;      // deepest depth reached inside it so far
    };

    std::uint64_t depth() const { return open_.size(); }

    // Counts `size` more nodes reaching down to `deepest`.
    void add(std::uint64_t size, std::uint64_t deepest) {
        total_ += size;
        if (total_ > bounds_.max_expanded_nodes)
            throw Violation{fmt::format("more than {} nodes with aliases expanded",
                                        bounds_.max_expanded_nodes)};
        if (deepest > bounds_.max_depth)
            throw Violation{fmt::format("nested deeper than {} levels with aliases expanded",
                                        bounds_.max_depth)};
        if (!open_.empty() && deepest > open_.back().deepest)
            open_.back().deepest = deepest;
    }

    void leaf(YAML::anchor_t anchor) {
        add(1, depth());
        if (anchor != YAML::NullAnchor)
            anchored_[anchor] = Shape{1, 0};
    }

    void open(YAML::anchor_t anchor) {
        std::uint64_t before = total_;
        add(1, depth() + 1);
        open_.push_back(Open{anchor, before, depth() + 1});
    }

    void close() {
        Open closed = open_.back();
        open_.pop_back();
        if (closed.anchor != YAML::NullAnchor)
            anchored_[closed.anchor] = Shape{total_ - closed.size_before, closed.deepest - depth()};
        if (!open_.empty() && closed.deepest > open_.back().deepest)
            open_.back().deepest = closed.deepest;
    }

    YamlBounds bounds_;
    std::uint64_t total_ = 0;
    std::vector<Open> open_;
    std::unordered_map<YAML::anchor_t, Shape> anchored_;
};

}  // namespace

std::optional<std::string> yaml_bounds_violation(std::string_view text, YamlBounds bounds) {
    std::istringstream stream{std::string(text)};
    try {
        YAML::Parser parser(stream);
        ShapeCounter counter(bounds);
        parser.HandleNextDocument(counter);
    } catch (const Violation& violation) {
        return violation.message;
    } catch (const YAML::Exception&) {
        // A syntax error: the loader meets it again and reports it.
    }
    return std::nullopt;
}

}  // namespace acq
