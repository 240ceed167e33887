// The Python module `veskacq`: the acquisition reader.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(veskacq, m) {
    m.doc() = "Reader of acquisitions recorded by the acquisition server.";
}
