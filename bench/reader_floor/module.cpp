// The reader benchmark's own extension, `veskacq_bench`: its floors, building event objects only
// and parsing from memory. Built with the benchmarks next to `veskacq._veskacq`, never installed;
// it takes the `veskacq.Acquisition` objects of the installed reader (the two extensions share
// nanobind's type registry).
#include <nanobind/nanobind.h>

#include "reader/acquisition_object.hpp"
#include "reader_floor/parse_floor.hpp"
#include "reader_floor/preparsed_events.hpp"

namespace nb = nanobind;

NB_MODULE(veskacq_bench, m) {
    m.doc() = "Floors of the reader benchmark (bench/reader_bench.py).";
    nb::class_<reader::PreparsedEvents>(m, "PreparsedEvents")
        .def(nb::init<const reader::AcquisitionObject&, std::uint64_t>(), nb::arg("acq"),
             nb::arg("count"))
        .def("__len__", &reader::PreparsedEvents::size)
        .def("event", &reader::PreparsedEvents::event, nb::arg("i"));
    m.def(
        "parse_floor",
        [](const reader::AcquisitionObject& acq, std::uint64_t count) {
            auto floor = reader::measure_parse_floor(acq, count);
            return nb::make_tuple(floor.parse_seconds, floor.memcpy_seconds, floor.bytes);
        },
        nb::arg("acq"), nb::arg("count"));
}
