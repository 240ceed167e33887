// The Python side of Acquisition.read_arrays: the EventArrays result object and the call.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>

#include "reader/acquisition_object.hpp"

namespace reader {

namespace nb = nanobind;

// The result of read_arrays: numpy arrays that share one block of memory, and the events left
// out. Plain Python objects, so it pickles by its state.
struct EventArraysObject {
    nb::object events;         // int64 [event]
    nb::object data;           // float32 [event, channel, sample]
    nb::object window_labels;  // int32 [event, channel, window]
    nb::object time;           // float32 [event, channel, sample]
    nb::object timing;         // uint32 [event, channel, window] for falunv1, else None
    nb::list skipped;          // (event, reason, detail) tuples

    nb::tuple state() const;
    static EventArraysObject from_state(const nb::tuple& state);
};

// Reads events [start, stop) of `acquisition` (the bounds ints of any size, clamped to its
// length as a slice's are; stop None for the end) into arrays without the interpreter lock.
// `shape` is (channels, samples, windows) per event, or the first parsed event's. Raises
// IndexError for a negative bound, acquisition.ParsingError for an unknown board model,
// ValueError when pedestals are asked for but unusable, MemoryError when the arrays do not fit.
EventArraysObject read_arrays(const AcquisitionObject& acquisition, nb::handle start,
                              nb::handle stop, bool pedestals, std::optional<nb::tuple> shape);

}  // namespace reader
