// Python objects for events: the parsed event mapping and the raw event mapping.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>

#include "acq/parsing/event.hpp"

namespace reader {

namespace nb = nanobind;

// {"data": [[float]], "window_labels": [[int]], "time": [[int]], "timing": [[int]] or None},
// one inner list per channel; "timing" is a list only for falunv1 events.
nb::dict parsed_event_object(const acq::ParsedEvent& event);

// {"rawdata": bytes, "pkg_num": index, "event_num": index}.
nb::dict raw_event_object(std::span<const std::uint8_t> bytes, std::uint64_t index);

}  // namespace reader
