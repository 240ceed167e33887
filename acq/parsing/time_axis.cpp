/*
 * Builds the time lists of a record from the window labels it already holds, so it has to run
 * after the labels are filled. For each label, set_time_axis works out the distance from the
 * channel's first window and append_time_run writes one run of values. Both add to what is there,
 * so a second call would lengthen the lists.
 */
#include "acq/parsing/time_axis.hpp"

namespace acq::util {

void append_time_run(std::vector<std::uint16_t>& out, std::uint64_t start, std::uint64_t count) {
    std::size_t old_size = out.size();
    out.resize(old_size + count);
    // Taken after the resize, which may move the storage.
    std::uint16_t* dst = out.data() + old_size;
    auto value = static_cast<std::uint16_t>(start);
    for (std::uint64_t n = 0; n < count; ++n)
        dst[n] = static_cast<std::uint16_t>(value + n);
}

std::expected<void, ParsingError> set_time_axis(ChannelLists& event, std::uint64_t channels,
                                                std::uint16_t windows, std::uint64_t samples) {
    for (std::uint64_t c = 0; c < channels; ++c) {
        if (c >= event.window_labels.size())
            return std::unexpected(ParsingError::Kind::MissingData);
        const auto& labels = event.window_labels[c];
        // A channel without windows has no first label to count from and gets no times.
        if (labels.empty())
            continue;
        if (c >= event.time.size())
            return std::unexpected(ParsingError::Kind::MissingData);
        auto& time = event.time[c];
        // Bounded by the data the parser read: every family checks that its windows fit the event.
        time.reserve(time.size() + labels.size() * samples);
        // With 1024 windows and labels 1022, 1023, 0 the distances are 0, 1 and 0 + 1024 - 1022 =
        // 2; at 64 samples the third run starts at 128.
        const std::uint16_t first = labels.front();
        for (std::uint16_t w : labels) {
            // Relative window, folding labels that passed the end of the ring back once.
            auto g = static_cast<std::uint16_t>(w >= first ? w - first : w + windows - first);
            append_time_run(time, std::uint64_t{g} * samples, samples);
        }
    }
    return {};
}

std::expected<void, ParsingError> set_time_axis(ChannelLists& event, const Params& params) {
    return set_time_axis(event, params.channels, static_cast<std::uint16_t>(params.windows),
                         params.samples);
}

}  // namespace acq::util
