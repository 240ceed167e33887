// Parsed events of one shape as contiguous arrays, for analysis with array libraries:
// [event][channel][sample] for samples and times, [event][channel][window] for window labels
// (and falunv1 timing), all in one block of memory that the caller can take over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acq/calibration/corrections.hpp"
#include "acq/parsing/dispatch.hpp"
#include "acq/storage/event_cursor.hpp"

namespace acq {

// Per-channel lengths shared by the events of a batch. A channel that read no window is padded
// (NaN samples and times, window label -1, timing 0); every other channel holds `samples`
// samples and times and `windows` window labels.
struct ArrayShape {
    std::size_t channels = 0;
    std::size_t samples = 0;  // per channel
    std::size_t windows = 0;  // per channel

    bool operator==(const ArrayShape&) const = default;
    std::string display() const;  // "4 channels x 256 samples x 4 windows"
};

// The shape of `event`: that of its first channel with windows (0 x 0 when none has any), or
// nullopt when its channels with windows disagree on their lengths.
std::optional<ArrayShape> array_shape(const ParsedEvent& event);

// Whether `event` fits arrays of `shape`: same channel count, and every channel either empty
// or of the shape's lengths.
bool fits(const ParsedEvent& event, const ArrayShape& shape);

// An event of the requested range that is not in the arrays, and why.
struct SkippedEvent {
    enum class Reason { Read, Parse, Correction, Shape };

    std::uint64_t number;
    Reason reason;
    std::string detail;  // the error's display text, or the shapes that differ

    std::string_view reason_name() const;  // "read", "parse", "correction", "shape"
};

// The arrays of one batch, in one block allocated with std::malloc.
class EventArrays {
  public:
    const ArrayShape& shape() const { return shape_; }
    std::size_t count() const { return count_; }  // events in the arrays
    bool has_timing() const { return timing_ != nullptr; }
    const std::vector<SkippedEvent>& skipped() const { return skipped_; }

    // Row-major arrays of count() events.
    const std::int64_t* events() const { return events_; }  // event numbers
    const float* data() const { return data_; }
    const float* time() const { return time_; }
    const std::int32_t* window_labels() const { return labels_; }
    const std::uint32_t* timing() const { return timing_; }  // falunv1 only, else null

    // Hands the block to the caller, who frees it with std::free once the arrays are no longer
    // used; the pointers above stay valid until then.
    void* release_memory() { return block_.release(); }

  private:
    friend class ArrayFiller;

    struct Free {
        void operator()(void* p) const { std::free(p); }
    };

    ArrayShape shape_;
    std::size_t count_ = 0;
    std::vector<SkippedEvent> skipped_;
    std::unique_ptr<void, Free> block_;
    std::int64_t* events_ = nullptr;
    float* data_ = nullptr;
    float* time_ = nullptr;
    std::int32_t* labels_ = nullptr;
    std::uint32_t* timing_ = nullptr;
};

struct ArrayRequest {
    std::uint64_t start = 0;
    std::uint64_t stop = 0;           // exclusive
    std::optional<ArrayShape> shape;  // the events must have; nullopt: the first parsed one's
};

// The arrays would not fit in memory (or their size overflows).
struct [[nodiscard]] ArraysTooLarge {
    std::size_t bytes;  // what was asked for; SIZE_MAX when the size overflows
};

// Reads the events of the request in order through `cursor`, parses them with `parser`,
// subtracts the pedestals of `corrections` when it has some (as the CSV export does), and fills
// arrays of one shape. Events that cannot be read, parsed or corrected, or that have another
// shape, are listed in skipped() in order. Memory is allocated once, when the first event that
// fits is found, for every event from there to the end of the range. Touches no Python object.
std::expected<EventArrays, ArraysTooLarge> read_event_arrays(EventCursor& cursor,
                                                             const EventParser& parser,
                                                             const Corrections& corrections,
                                                             const ArrayRequest& request);

}  // namespace acq
