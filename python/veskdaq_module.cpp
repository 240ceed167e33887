// The Python module `veskdaq_rs`: the acquisition server.
#include <nanobind/nanobind.h>

#include "daq/version.hpp"

namespace nb = nanobind;

NB_MODULE(veskdaq_rs, m) {
    m.doc() = "Acquisition server for waveform-digitiser boards.";
    m.attr("__version__") = daq::kVersion;
}
