/*
 * Runs a range of event numbers through reading, parsing, pedestal correction and a shape check,
 * and packs the survivors into equally sized rows of a single block. The small helpers at the top
 * judge one channel at a time, and array_shape() and fits() build on them, so both agree on what
 * counts as an empty channel. ArrayFiller writes straight into the private fields of an
 * EventArrays: allocate() has to succeed before append(), while skip() works at any time.
 * read_event_arrays() drives it all, and the shape it settles on stays fixed for the rest of the
 * range.
 */
#include "acq/arrays/event_arrays.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "acq/parsing/settings.hpp"
#include "common/error_table.hpp"

namespace acq {
namespace {

// Every section of the block starts on this boundary. It must stay a power of two, as
// std::aligned_alloc needs one, and a multiple of the alignment of each element type stored.
constexpr std::size_t kAlignment = 64;

struct ReasonName {
    SkippedEvent::Reason kind;
    std::string_view name;
};

using Reason = SkippedEvent::Reason;

// reason_name() takes its text from this table, so a new Reason needs a row here as well.
constexpr auto kReasonNames = common::error_table<Reason::Shape, ReasonName>({
    {Reason::Read, "read"},
    {Reason::Parse, "parse"},
    {Reason::Correction, "correction"},
    {Reason::Shape, "shape"},
});

// Why an event could not be read: the error's text, and what it names (the chunk, the entry, a
// length) when it carries that.
std::string read_failure(const AcquisitionError& error) {
    std::string text(error.display());
    return error.detail.empty() ? text : text + ": " + error.detail;
}

// Timing lists of a falunv1 record; null for the other families.
const std::vector<std::vector<std::uint32_t>>* timing_lists(const ParsedEvent& event) {
    const auto* falun = std::get_if<Falunv1Event>(&event);
    // The pointer leads into the event itself, so it is valid only while that event lives and is
    // not reassigned.
    return falun ? &falun->timing : nullptr;
}

// Empty means no samples, times, labels or timings at all. A channel past the end of the timing
// lists counts as having no timings, so a short outer list is never indexed out of range.
bool channel_is_empty(const ChannelLists& lists, std::size_t c,
                      const std::vector<std::vector<std::uint32_t>>* timing) {
    return lists.data[c].empty() && lists.time[c].empty() && lists.window_labels[c].empty() &&
           (!timing || c >= timing->size() || (*timing)[c].empty());
}

// Whether channel c holds `samples` samples and times and `windows` labels (and timings).
bool channel_has(const ChannelLists& lists, std::size_t c,
                 const std::vector<std::vector<std::uint32_t>>* timing, std::size_t samples,
                 std::size_t windows) {
    // Unlike in channel_is_empty(), a missing timing list is a mismatch here, even for 0 windows.
    // append() relies on this when it indexes the timing of a non-empty channel.
    return lists.data[c].size() == samples && lists.time[c].size() == samples &&
           lists.window_labels[c].size() == windows &&
           (!timing || (c < timing->size() && (*timing)[c].size() == windows));
}

std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
    auto product = settings::mul(a, b);
    if (!product)
        return std::nullopt;
    return static_cast<std::size_t>(*product);
}

// Bytes of a section of `count` values of T, rounded up to the alignment.
template <typename T>
std::optional<std::size_t> section_bytes(std::size_t count) {
    auto bytes = checked_mul(count, sizeof(T));
    // The second test keeps the rounding below from wrapping past the largest size_t and giving a
    // tiny section.
    if (!bytes || *bytes > std::numeric_limits<std::size_t>::max() - kAlignment)
        return std::nullopt;
    // Ten 8-byte event numbers take 80 bytes: (80 + 63) / 64 * 64 = 128.
    return (*bytes + kAlignment - 1) / kAlignment * kAlignment;
}

// A block of `bytes` for std::free. Large blocks sit on huge-page boundaries and ask for huge
// pages: the arrays are filled once, front to back, and faulting them in 4 KiB at a time would
// cost more than the parsing.
void* allocate_block(std::size_t bytes) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    // Below 8 MiB plain alignment is enough. The minimum of 64 bytes means that a request for 0
    // bytes still asks for real memory, so a null result can be read as failure.
    if (bytes < 4 * kHugePage)
        return std::aligned_alloc(kAlignment, std::max(bytes, kAlignment));
    // std::aligned_alloc wants a size that is a multiple of its alignment, so 9 MiB becomes 10
    // MiB.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    // If the addition wrapped around, the rounded size comes out smaller than the request.
    if (rounded < bytes)
        return nullptr;
    void* block = std::aligned_alloc(kHugePage, rounded);
    if (block)
        ::madvise(block, rounded, MADV_HUGEPAGE);  // a hint; without it the pages are small
    return block;
}

}  // namespace

std::string ArrayShape::display() const {
    return fmt::format("{} channels x {} samples x {} windows", channels, samples, windows);
}

std::optional<ArrayShape> array_shape(const ParsedEvent& event) {
    const ChannelLists& lists = channel_lists(event);
    const auto* timing = timing_lists(event);
    // The channel count includes empty channels, because they take up a padded place in the row.
    ArrayShape shape{lists.channel_count(), 0, 0};
    bool found = false;
    for (std::size_t c = 0; c < lists.channel_count(); ++c) {
        if (channel_is_empty(lists, c, timing))
            continue;
        // The first non-empty channel sets the lengths and is then checked against them itself,
        // which catches a channel whose times or timings differ in number from its own samples or
        // windows. Channels of 256, 0 and 256 samples can share a shape; 256 and 128 give nullopt.
        if (!found) {
            shape.samples = lists.data[c].size();
            shape.windows = lists.window_labels[c].size();
            found = true;
        }
        if (!channel_has(lists, c, timing, shape.samples, shape.windows))
            return std::nullopt;
    }
    return shape;
}

// An event whose channels are all empty fits any shape with its channel count and becomes a row of
// padding.
bool fits(const ParsedEvent& event, const ArrayShape& shape) {
    const ChannelLists& lists = channel_lists(event);
    const auto* timing = timing_lists(event);
    if (lists.channel_count() != shape.channels)
        return false;
    for (std::size_t c = 0; c < lists.channel_count(); ++c)
        if (!channel_is_empty(lists, c, timing) &&
            !channel_has(lists, c, timing, shape.samples, shape.windows))
            return false;
    return true;
}

std::string_view SkippedEvent::reason_name() const {
    return common::row_of(kReasonNames, reason).name;
}

// Allocates the block of an EventArrays, copies events into it one row after the other, and
// lists the events left out.
class ArrayFiller {
  public:
    // Keeps only a reference, so the arrays must outlive the filler and must not be moved from
    // while it is in use.
    explicit ArrayFiller(EventArrays& arrays) : arrays_(arrays) {}

    // Room for `capacity` events of `shape`.
    std::expected<void, ArraysTooLarge> allocate(const ArrayShape& shape, std::size_t capacity,
                                                 bool timing) {
        constexpr std::size_t kOverflow = std::numeric_limits<std::size_t>::max();
        auto sample_cells = checked_mul(capacity, shape.channels);
        // Both counts start as capacity times channels. The window count has to be derived first,
        // since the line after it overwrites the shared factor.
        auto window_cells = sample_cells;
        if (sample_cells) {
            window_cells = checked_mul(*sample_cells, shape.windows);
            sample_cells = checked_mul(*sample_cells, shape.samples);
        }
        if (!sample_cells || !window_cells)
            return std::unexpected(ArraysTooLarge{kOverflow});
        auto events = section_bytes<std::int64_t>(capacity);
        auto data = section_bytes<float>(*sample_cells);
        auto labels = section_bytes<std::int32_t>(*window_cells);
        // Without timing this section is 0 bytes long and adds nothing to the total.
        auto timings = section_bytes<std::uint32_t>(timing ? *window_cells : 0);
        if (!events || !data || !labels || !timings)
            return std::unexpected(ArraysTooLarge{kOverflow});
        // data and time have the same size.
        std::size_t total = 0;
        // For 10 events of 4 channels x 256 samples x 4 windows without timing: 128 + 40960 +
        // 40960 + 640 = 82688 bytes.
        for (std::size_t part : {*events, *data, *data, *labels, *timings}) {
            if (total > kOverflow - part)
                return std::unexpected(ArraysTooLarge{kOverflow});
            total += part;
        }
        void* block = allocate_block(total);
        if (!block)
            return std::unexpected(ArraysTooLarge{total});
        // Ownership passes to the arrays before the block is divided up. The sections follow in
        // the order events, data, time, labels, timing; as each size is a multiple of 64, each
        // start stays aligned.
        arrays_.block_.reset(block);
        auto* base = static_cast<std::byte*>(block);
        arrays_.events_ = reinterpret_cast<std::int64_t*>(base);
        base += *events;
        arrays_.data_ = reinterpret_cast<float*>(base);
        base += *data;
        arrays_.time_ = reinterpret_cast<float*>(base);
        base += *data;
        arrays_.labels_ = reinterpret_cast<std::int32_t*>(base);
        base += *labels;
        // Null is what has_timing() and append() test, so it must not point at the empty section.
        arrays_.timing_ = timing ? reinterpret_cast<std::uint32_t*>(base) : nullptr;
        arrays_.shape_ = shape;
        return {};
    }

    // Also true after allocating for 0 events, because allocate_block() never asks for less than
    // 64 bytes.
    bool allocated() const { return arrays_.block_ != nullptr; }

    void skip(SkippedEvent event) { arrays_.skipped_.push_back(std::move(event)); }

    // Copies `event`, which fits the shape, into the next row.
    void append(std::uint64_t number, const ParsedEvent& event) {
        const ArrayShape& shape = arrays_.shape_;
        const ChannelLists& lists = channel_lists(event);
        const auto* timing = timing_lists(event);
        // Nothing here checks the capacity: the caller must not append more events than it
        // allocated for.
        const std::size_t row = arrays_.count_++;
        arrays_.events_[row] = static_cast<std::int64_t>(number);
        for (std::size_t c = 0; c < shape.channels; ++c) {
            // Row 2, channel 1 of 4 channels x 256 samples starts at (2 * 4 + 1) * 256 = 2304;
            // with 4 windows its labels start at 36.
            const std::size_t samples_at = (row * shape.channels + c) * shape.samples;
            const std::size_t windows_at = (row * shape.channels + c) * shape.windows;
            float* data = arrays_.data_ + samples_at;
            float* time = arrays_.time_ + samples_at;
            std::int32_t* labels = arrays_.labels_ + windows_at;
            std::uint32_t* timings = arrays_.timing_ ? arrays_.timing_ + windows_at : nullptr;
            // The memory comes uninitialised from the allocator, so an empty channel has to be
            // written too.
            if (channel_is_empty(lists, c, timing)) {
                std::fill_n(data, shape.samples, std::numeric_limits<float>::quiet_NaN());
                std::fill_n(time, shape.samples, std::numeric_limits<float>::quiet_NaN());
                std::fill_n(labels, shape.windows, -1);
                if (timings)
                    std::fill_n(timings, shape.windows, 0u);
                continue;
            }
            // An empty vector may return a null pointer, which memcpy must not be given even for 0
            // bytes.
            if (shape.samples)
                std::memcpy(data, lists.data[c].data(), shape.samples * sizeof(float));
            std::copy_n(lists.time[c].begin(), shape.samples, time);
            std::copy_n(lists.window_labels[c].begin(), shape.windows, labels);
            // Dereferencing the event's timing lists requires that room for timing was allocated
            // only for falunv1 records.
            if (timings)
                std::copy_n((*timing)[c].begin(), shape.windows, timings);
        }
    }

  private:
    EventArrays& arrays_;
};

std::expected<EventArrays, ArraysTooLarge> read_event_arrays(EventCursor& cursor,
                                                             const EventParser& parser,
                                                             const Corrections& corrections,
                                                             const ArrayRequest& request) {
    using Reason = SkippedEvent::Reason;
    EventArrays arrays;
    ArrayFiller filler(arrays);
    std::optional<ArrayShape> shape = request.shape;
    auto skip = [&](std::uint64_t number, Reason reason, std::string detail) {
        filler.skip({number, reason, std::move(detail)});
    };
    for (std::uint64_t number = request.start; number < request.stop; ++number) {
        auto bytes = cursor.view(number);
        if (!bytes) {
            skip(number, Reason::Read, read_failure(bytes.error()));
            continue;
        }
        auto event = parser.parse(*bytes);
        if (!event) {
            skip(number, Reason::Parse, std::string(event.error().display()));
            continue;
        }
        // Correction changes the record in place and may stop halfway, so a failed event is
        // dropped whole. It also runs before the shape check, so an event that fails here never
        // sets the shape of the batch.
        if (corrections.pedestals &&
            !corrections.pedestals->correct(channel_lists(*event), corrections.params)) {
            skip(number, Reason::Correction, "the pedestals do not cover the event's windows");
            continue;
        }
        // Without a requested shape, the first event whose channels agree decides it. One whose
        // channels disagree leaves it unset, and the next event gets its turn.
        if (!shape) {
            shape = array_shape(*event);
            if (!shape) {
                skip(number, Reason::Shape, "its channels differ in length");
                continue;
            }
        }
        if (!fits(*event, *shape)) {
            // Computed again only for the message, which reads like "4 channels x 128 samples x 2
            // windows, not 4 channels x 256 samples x 4 windows".
            auto own = array_shape(*event);
            skip(number, Reason::Shape,
                 own ? fmt::format("{}, not {}", own->display(), shape->display())
                     : std::string("its channels differ in length"));
            continue;
        }
        if (!filler.allocated()) {
            // Each remaining number can add at most one row, so this capacity is enough for
            // append(). With a stop of 200 and the first fitting event at 130, there is room for
            // 70; rows of events skipped later stay unused at the end of each section.
            auto room = filler.allocate(*shape, static_cast<std::size_t>(request.stop - number),
                                        parser.family() == Family::Falunv1);
            if (!room)
                return std::unexpected(room.error());
        }
        filler.append(number, *event);
    }
    // Reached with an empty range as well as when every event was skipped.
    if (!filler.allocated()) {
        // No event fits: empty arrays, of the requested or first shape when there is one.
        auto room =
            filler.allocate(shape.value_or(ArrayShape{}), 0, parser.family() == Family::Falunv1);
        if (!room)
            return std::unexpected(room.error());
    }
    // The arrays are moved out. The section pointers stay valid because the block itself does not
    // change its address.
    return arrays;
}

}  // namespace acq
