// The Python module `veskacq`: the acquisition reader.
//
// The bindings only convert arguments and results; the work is done by the acquisition library
// and the helpers in reader/. Functions whose text signature Python shows ("raw_event($self,
// index)") are plain CPython functions, since only those carry __text_signature__.
#include <nanobind/nanobind.h>
#include <nanobind/stl/filesystem.h>

#include "acq/storage/acquisition.hpp"
#include "reader/acquisition_object.hpp"
#include "reader/arguments.hpp"
#include "reader/errors.hpp"
#include "reader/export.hpp"
#include "reader/preparsed_events.hpp"

namespace nb = nanobind;
using reader::AcquisitionObject;
using reader::guarded;

namespace {

#define VESK_CFUNCTION(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// The Acquisition behind `self` of a plain CPython method of the class.
const AcquisitionObject& self_acquisition(PyObject* self) {
    if (!nb::inst_ready(self))
        reader::raise(PyExc_TypeError, "the Acquisition is not initialised");
    return *nb::inst_ptr<AcquisitionObject>(self);
}

// Parses the single argument of a one-argument CPython function, by position or keyword.
PyObject* single_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name) {
    const char* keywords[] = {name, nullptr};
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &value))
        throw nb::python_error();
    return value;
}

PyObject* raw_event(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        PyObject* index = single_argument(args, kwargs, "O:raw_event", "index");
        return self_acquisition(self)
            .raw_event(reader::index_argument(index, "index"))
            .release()
            .ptr();
    });
}

PyObject* parsed_event(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        PyObject* index = single_argument(args, kwargs, "O:parsed_event", "index");
        return self_acquisition(self)
            .parsed_event(reader::index_argument(index, "index"))
            .release()
            .ptr();
    });
}

PyMethodDef acquisition_methods[] = {
    {"raw_event", VESK_CFUNCTION(raw_event), METH_VARARGS | METH_KEYWORDS,
     "raw_event($self, index)\n--\n\nFetch a raw event as `bytes`."},
    {"parsed_event", VESK_CFUNCTION(parsed_event), METH_VARARGS | METH_KEYWORDS,
     "parsed_event($self, index)\n--\n\nFetch a parsed event. Requires `veskdaq` to be "
     "installed."},
};

PyObject* is_acquisition(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        PyObject* value = single_argument(args, kwargs, "O:is_acquisition", "path");
        auto path = reader::path_argument(value, "path");
        bool found;
        {
            nb::gil_scoped_release unlocked;
            found = acq::is_acquisition(path);
        }
        return nb::bool_(found).release().ptr();
    });
}

PyObject* list_acquisitions(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        PyObject* value = single_argument(args, kwargs, "O:list_acquisitions", "root_dir");
        auto root = reader::path_argument(value, "root_dir");
        std::vector<acq::Acquisition> found;
        {
            nb::gil_scoped_release unlocked;
            found = acq::list_acquisitions(root);
        }
        nb::list acquisitions;
        for (const auto& acquisition : found) {
            // Entries that cannot be opened as an Acquisition object are left out.
            try {
                acquisitions.append(nb::cast(AcquisitionObject::open(acquisition.path())));
            } catch (nb::python_error&) {
            }
        }
        return acquisitions.release().ptr();
    });
}

PyObject* export_csv(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const char* keywords[] = {"acq", "indices", "out_dir", "pedestals_correction", nullptr};
        PyObject *acq_arg, *indices_arg, *out_dir_arg, *pedestals_arg;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:export_csv",
                                         const_cast<char**>(keywords), &acq_arg, &indices_arg,
                                         &out_dir_arg, &pedestals_arg))
            throw nb::python_error();
        if (!nb::isinstance<AcquisitionObject>(acq_arg) || !nb::inst_ready(acq_arg))
            reader::argument_type_error("acq", "expected an Acquisition");
        const auto& acquisition = *nb::inst_ptr<AcquisitionObject>(acq_arg);
        auto indices = reader::indices_argument(indices_arg, "indices");
        auto out_dir = reader::path_argument(out_dir_arg, "out_dir");
        bool pedestals = reader::bool_argument(pedestals_arg, "pedestals_correction");
        reader::export_events(acquisition.handle(), indices, out_dir, pedestals);
        return nb::none().release().ptr();
    });
}

PyMethodDef module_functions[] = {
    {"is_acquisition", VESK_CFUNCTION(is_acquisition), METH_VARARGS | METH_KEYWORDS,
     "is_acquisition(path)\n--\n\nCheck if a folder is a valid acquisition."},
    {"list_acquisitions", VESK_CFUNCTION(list_acquisitions), METH_VARARGS | METH_KEYWORDS,
     "list_acquisitions(root_dir)\n--\n\nList all acquisitions in a directory."},
    {"export_csv", VESK_CFUNCTION(export_csv), METH_VARARGS | METH_KEYWORDS,
     "export_csv(acq, indices, out_dir, pedestals_correction)\n--\n\n"},
};

// IterEvents exists but, like the exception types, is reached only through the objects the
// module returns, not as a module attribute. Returns the type.
nb::object add_iter_events(nb::module_& m) {
    nb::class_<reader::EventIterator> cls(m, "IterEvents",
                                          "Iterator over events in an acquisition");
    cls.def(
           "__init__",
           [](reader::EventIterator* self, nb::handle_t<AcquisitionObject> acq) {
               new (self) reader::EventIterator(nb::borrow(acq));
           },
           nb::arg("acq"))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](reader::EventIterator& self) {
            nb::object event = self.next();
            if (!event.is_valid())
                throw nb::stop_iteration();
            return event;
        });
    nb::delattr(m, "IterEvents");
    return cls;
}

void add_acquisition(nb::module_& m, nb::object iter_events_type) {
    auto misc = [](acq::MiscDataKind kind) {
        return [kind](const AcquisitionObject& self) { return self.misc_data(kind); };
    };
    nb::class_<AcquisitionObject> cls(m, "Acquisition",
                                      "Python wrapper around an acquisition directory handle.");
    cls.def(
           "__init__",
           [](AcquisitionObject* self, const std::filesystem::path& root) {
               new (self) AcquisitionObject(AcquisitionObject::open(root));
           },
           nb::arg("root"))
        .def_prop_ro(
            "is_valid",
            [](const AcquisitionObject& self) { return acq::is_acquisition(self.handle().path()); },
            "Check if the folder is a valid acquisition.")
        .def_prop_ro("path", &AcquisitionObject::path, nb::sig("def path(self) -> str"),
                     "Get the path to the acquisition directory.")
        .def_prop_ro("name", &AcquisitionObject::name, nb::sig("def name(self) -> str"),
                     "Get the name of the acquisition.")
        .def_prop_ro("chunk_count", &AcquisitionObject::chunk_count,
                     "Get the number of chunks in the acquisition")
        .def_prop_ro(
            "metadata", [](const AcquisitionObject& self) { return self.metadata(); },
            nb::sig("def metadata(self) -> typing.Any"), "Read the metadata from the acquisition.")
        .def_prop_ro("params", &AcquisitionObject::params_object,
                     nb::sig("def params(self) -> typing.Any"), "Get acquisition params.")
        .def_prop_ro("readout_metadata", misc(acq::MiscDataKind::ReadoutMetadata),
                     nb::sig("def readout_metadata(self) -> typing.Any"),
                     "Read the readout metadata from the acquisition.")
        .def_prop_ro("pedestals_calibration", misc(acq::MiscDataKind::PedestalsCalibration),
                     nb::sig("def pedestals_calibration(self) -> typing.Any"),
                     "Read pedestals calibration from the acquisition.")
        .def_prop_ro("adc_to_mv_calibration", misc(acq::MiscDataKind::Adc2mvCalibration),
                     nb::sig("def adc_to_mv_calibration(self) -> typing.Any"),
                     "Read ADC to mV calibration from the acquisition.")
        .def_prop_ro("timing_calibration", misc(acq::MiscDataKind::TimingCalibration),
                     nb::sig("def timing_calibration(self) -> typing.Any"),
                     "Read timing calibration from the acquisition.")
        .def("__len__", &AcquisitionObject::len)
        .def("__getitem__", &AcquisitionObject::item, nb::arg("index_or_slice").none())
        .def(
            "__iter__",
            // Holding the IterEvents type keeps it alive, as no module attribute does.
            [iter_events_type](const AcquisitionObject& self) {
                // A fresh copy of the Acquisition object, walked by a new iterator.
                return reader::EventIterator(nb::cast(AcquisitionObject(self)));
            },
            nb::sig("def __iter__(self) -> typing.Iterator[dict[str, typing.Any]]"));
    for (PyMethodDef& def : acquisition_methods) {
        nb::object method =
            nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def));
        if (!method.is_valid())
            throw nb::python_error();
        nb::setattr(cls, def.ml_name, method);
    }
}

void add_functions(nb::module_& m) {
    for (PyMethodDef& def : module_functions) {
        nb::object function = nb::steal(PyCFunction_NewEx(&def, nullptr, m.attr("__name__").ptr()));
        if (!function.is_valid())
            throw nb::python_error();
        nb::setattr(m, def.ml_name, function);
    }
}

// Not part of the reader's interface: the benchmark's floor of building event objects only.
void add_benchmark_floor(nb::module_& m) {
    nb::class_<reader::PreparsedEvents>(m, "_PreparsedEvents")
        .def(nb::init<const AcquisitionObject&, std::uint64_t>(), nb::arg("acq"), nb::arg("count"))
        .def("__len__", &reader::PreparsedEvents::size)
        .def("event", &reader::PreparsedEvents::event, nb::arg("i"));
}

}  // namespace

NB_MODULE(veskacq, m) {
    m.doc() = "Registers the Python bindings of the acquisition reader.";
    add_acquisition(m, add_iter_events(m));
    add_functions(m);
    add_benchmark_floor(m);
}
