/*
 * Reads events in index order through one cursor at construction and keeps the parsed results,
 * from which later requests build Python dicts.
 */
#include "reader_floor/preparsed_events.hpp"

#include "reader/errors.hpp"
#include "reader/event_objects.hpp"

namespace reader {

PreparsedEvents::PreparsedEvents(const AcquisitionObject& acquisition, std::uint64_t count) {
    acq::EventCursor cursor(acquisition.handle().path());
    for (std::uint64_t index = 0; index < count; ++index) {
        auto event = acquisition.read_parsed(cursor, index);
        if (!event)
            raise_read_failure(event.error());
        // A failed read must have raised before this dereference, so no event is skipped and
        // position i holds event i.
        events_.push_back(std::move(*event));
    }
}

nb::dict PreparsedEvents::event(std::size_t i) const {
    // With a count of 3, index 2 passes and 3 raises.
    if (i >= events_.size())
        raise(PyExc_IndexError, "Index out of bounds");
    return parsed_event_object(events_[i]);
}

}  // namespace reader
