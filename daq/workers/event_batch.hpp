// Events on their way from the package worker to the storage worker travel in batches: the
// events of one cut, back to back in one buffer and in stream order, with each event's size.
// A batch costs one allocation and one channel message however many events it holds, and the
// recorder appends its events to a chunk with one write.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "daq/util/offset_bytes.hpp"

namespace daq::workers {

struct EventBatch {
    util::OffsetBytes bytes;           // the events, back to back
    std::vector<std::uint64_t> sizes;  // each event's size, in order; they add up to bytes.size()

    // One event as a batch of its own.
    static EventBatch of(std::vector<std::uint8_t> event) {
        EventBatch batch;
        batch.sizes.push_back(event.size());
        batch.bytes = util::OffsetBytes(std::move(event));
        return batch;
    }

    // Copies of several events as one batch.
    static EventBatch joined(std::span<const std::vector<std::uint8_t>> events) {
        EventBatch batch;
        std::vector<std::uint8_t> bytes;
        for (const auto& event : events) {
            bytes.insert(bytes.end(), event.begin(), event.end());
            batch.sizes.push_back(event.size());
        }
        batch.bytes = util::OffsetBytes(std::move(bytes));
        return batch;
    }

    std::size_t count() const { return sizes.size(); }
    bool empty() const { return sizes.empty(); }

    // Copies of the events, in order.
    std::vector<std::vector<std::uint8_t>> events() const {
        std::vector<std::vector<std::uint8_t>> events;
        events.reserve(sizes.size());
        const std::uint8_t* at = bytes.data();
        for (std::uint64_t size : sizes) {
            events.emplace_back(at, at + size);
            at += size;
        }
        return events;
    }
};

// The events and the bytes of several batches.
inline std::uint64_t event_count(std::span<const EventBatch> batches) {
    std::uint64_t count = 0;
    for (const EventBatch& batch : batches)
        count += batch.count();
    return count;
}
inline std::uint64_t byte_count(std::span<const EventBatch> batches) {
    std::uint64_t bytes = 0;
    for (const EventBatch& batch : batches)
        bytes += batch.bytes.size();
    return bytes;
}

}  // namespace daq::workers
