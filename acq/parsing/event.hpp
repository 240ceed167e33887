// The parsed event records: per channel, the samples, the window labels and the time axis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace acq {

// One list of each kind per channel; a new record has every list empty.
struct ChannelLists {
    std::vector<std::vector<float>> data;                   // samples, in parsing order
    std::vector<std::vector<std::uint16_t>> window_labels;  // window number of each window read
    std::vector<std::vector<std::uint16_t>> time;           // one time value per sample

    ChannelLists() = default;
    explicit ChannelLists(std::size_t channels)
        : data(channels), window_labels(channels), time(channels) {}

    std::size_t channel_count() const { return data.size(); }
    bool operator==(const ChannelLists&) const = default;
};

// One record type per board family, so callers can tell the families apart.
struct Kelvicv3Event : ChannelLists {
    using ChannelLists::ChannelLists;
};
struct PelorocEvent : ChannelLists {
    using ChannelLists::ChannelLists;
};
struct Pelorv2Event : ChannelLists {
    using ChannelLists::ChannelLists;
};
struct Tavikv3Event : ChannelLists {
    using ChannelLists::ChannelLists;
};
struct Gorvanv1Event : ChannelLists {
    using ChannelLists::ChannelLists;
};
struct Falunv1Event : ChannelLists {
    std::vector<std::vector<std::uint32_t>> timing;  // one timing value per window read

    Falunv1Event() = default;
    explicit Falunv1Event(std::size_t channels) : ChannelLists(channels), timing(channels) {}
    bool operator==(const Falunv1Event&) const = default;
};

using ParsedEvent = std::variant<Kelvicv3Event, PelorocEvent, Pelorv2Event, Tavikv3Event,
                                 Falunv1Event, Gorvanv1Event>;

// The lists shared by every family.
inline ChannelLists& channel_lists(ParsedEvent& event) {
    return std::visit([](auto& e) -> ChannelLists& { return e; }, event);
}
inline const ChannelLists& channel_lists(const ParsedEvent& event) {
    return std::visit([](const auto& e) -> const ChannelLists& { return e; }, event);
}

}  // namespace acq
