// Events read and parsed up front, turned into Python objects on request. Building the objects
// is all that is left, which makes it the floor that the reader's benchmark measures reading
// and parsing against.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "acq/parsing/event.hpp"
#include "reader/acquisition_object.hpp"

namespace reader {

class PreparsedEvents {
  public:
    // Events 0 .. count-1 of `acquisition`; raises like parsed_event for an event that fails.
    PreparsedEvents(const AcquisitionObject& acquisition, std::uint64_t count);

    std::size_t size() const { return events_.size(); }

    // The parsed event mapping of the i-th event, built exactly as parsed_event builds it.
    nb::dict event(std::size_t i) const;

  private:
    std::vector<acq::ParsedEvent> events_;
};

}  // namespace reader
