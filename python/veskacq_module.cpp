// The extension behind the Python package `veskacq`: the acquisition reader.
//
// Built as `veskacq._veskacq`; veskacq/__init__.py re-exports it, and every class and function
// here calls itself part of `veskacq`, as it did when the extension was the whole module.
// The bindings only convert arguments and results; the work is done by the acquisition library
// and the helpers in reader/. Functions whose text signature Python shows ("raw_event($self,
// index)") are plain CPython functions, since only those carry __text_signature__.
#include <nanobind/nanobind.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "acq/storage/acquisition.hpp"
#include "reader/acquisition_object.hpp"
#include "reader/arguments.hpp"
#include "reader/errors.hpp"
#include "reader/event_arrays_object.hpp"
#include "reader/export.hpp"

namespace nb = nanobind;
using reader::AcquisitionObject;
using reader::guarded;

namespace {

// The record property of Acquisition shows this text as its docstring. record_object below carries
// out the two special cases it promises, None and CorruptAcquisitionError, so the text and that
// function change together.
constexpr const char* kRecordDoc =
    "The acquisition's record (record.json) as a dict: the server that recorded it, and one\n"
    "entry per period the acquisition was the server's output, with its start and end (UTC),\n"
    "how it ended (\"clean\", \"running\" or \"interrupted\"), the connection and data format,\n"
    "the chunks written with their event counts, the pipeline's counters over the period (as\n"
    "GET /server/stats names them) and the board commands made during it. None for an\n"
    "acquisition recorded before records existed. A record that is not valid JSON raises\n"
    "CorruptAcquisitionError.";

// record.json parsed by Python's json module; None when there is none.
nb::object record_object(const AcquisitionObject& self) {
    // Three outcomes share this one value: an error, an empty optional when there is no record,
    // and the text itself. It is declared outside the block so that the result outlives the scope
    // in which the interpreter lock is released.
    std::expected<std::optional<std::string>, acq::AcquisitionError> text;
    {
        // Other Python threads can run while the disk is read. Nothing in this block may touch a
        // Python object; the closing brace takes the lock back before the error or the result is
        // turned into one.
        nb::gil_scoped_release unlocked;
        text = self.handle().record_str();
    }
    // The lines below dereference `text` without a further check, so they rely on this call
    // leaving the function by an exception.
    if (!text)
        reader::raise_acquisition_error(text.error());
    // A missing record is a normal state of older acquisitions, so it gives None and not an error.
    if (!*text)
        return nb::none();
    // The message is copied out of the handler so that the caught Python error is released before
    // the new one is raised, and the raise below stands outside the catch block.
    std::string problem;
    // Errors that are not about the content, such as KeyboardInterrupt or MemoryError, pass
    // through unchanged. RecursionError is named separately because it is not a ValueError; json
    // raises it for arrays or objects nested too deeply.
    try {
        nb::str decoded((*text)->data(), (*text)->size());
        return nb::module_::import_("json").attr("loads")(decoded);
    } catch (nb::python_error& error) {
        // ValueError covers JSONDecodeError and UnicodeDecodeError.
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_RecursionError))
            throw;
        problem = error.what();
    }
    problem = problem.substr(0, problem.find('\n'));
    reader::raise_acquisition_error(acq::AcquisitionError(
        acq::AcquisitionError::Kind::CorruptChunk, "record.json is not valid JSON: " + problem));
}

// The package users import; the extension's classes and functions are shown as part of it.
constexpr const char* kPackage = "veskacq";

// The docstring of Acquisition.read_arrays. The skip reasons and the fill values for unread
// channels are also stated in the property texts of add_event_arrays, so a change to either
// belongs in both places.
constexpr const char* kReadArraysDoc =
    R"(Read events [start, stop) into numpy arrays, parsed in native code.

The range follows slice rules: stop defaults to the number of events, and both bounds (ints of
any size) are clamped to it; negative bounds raise IndexError. Returns an EventArrays whose arrays share one block of memory
(no copy is made):

- events: int64 [event], the event numbers;
- data: float32 [event, channel, sample], the samples (pedestal-corrected with pedestals=True);
- window_labels: int32 [event, channel, window], the window number of each window read;
- time: float32 [event, channel, sample], one time value per sample;
- timing: uint32 [event, channel, window] for falunv1 boards, else None;
- skipped: (event, reason, detail) for each event of the range left out, in order, with reason
  "read", "parse", "correction" or "shape".

All events in the arrays have one shape: `shape` as (channels, samples, windows) per channel,
or by default that of the first event that parses. A channel that read no window is NaN in
data and time and -1 in window_labels. Events of another shape are listed in skipped, never
dropped silently. An event longer than the 512 MiB a reader takes (more than a chunk of the
server holds: a damaged index) is not read but skipped as "read", its length in the detail.

pedestals=True subtracts the acquisition's pedestals calibration as export_csv does; an event
the table does not cover is skipped as "correction", and a calibration that is missing,
unreadable or None raises ValueError. The interpreter lock is released while reading.)";

// PyMethodDef stores a two-argument PyCFunction, while the functions here take three. The detour
// through void (*)() keeps compilers from warning about the mismatched cast. It is correct only
// together with METH_KEYWORDS, which tells CPython to pass the third argument.
#define VESK_CFUNCTION(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// The Acquisition behind `self` of a plain CPython method of the class.
const AcquisitionObject& self_acquisition(PyObject* self) {
    // The method descriptor has already checked the type of `self`, but
    // Acquisition.__new__(Acquisition) gives an object whose __init__ has not run. Its C++ part is
    // then unbuilt memory, which must not be read as an AcquisitionObject.
    if (!nb::inst_ready(self))
        reader::raise(PyExc_TypeError, "the Acquisition is not initialised");
    return *nb::inst_ptr<AcquisitionObject>(self);
}

// Parses the single argument of a one-argument CPython function, by position or keyword.
PyObject* single_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name) {
    // CPython finds the end of the keyword list by the null entry. The text after the colon in
    // `format` is the function name it uses in its own error messages.
    const char* keywords[] = {name, nullptr};
    PyObject* value = nullptr;
    // On failure CPython has already set a TypeError, and nb::python_error picks up that pending
    // error and carries it as a C++ exception.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &value))
        throw nb::python_error();
    // The reference is borrowed from `args` or `kwargs`, which the caller holds for the length of
    // the call, so it must not be released here.
    return value;
}

// C++ exceptions must not travel into the CPython code that calls this function, so the whole body
// runs inside guarded, as in the other plain functions of this module.
PyObject* raw_event(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        PyObject* index = single_argument(args, kwargs, "O:raw_event", "index");
        // `self` is checked before the index is converted, so an uninitialised object is reported
        // first. release() then gives up ownership without lowering the count, because CPython
        // expects a new reference as the result.
        return self_acquisition(self)
            .raw_event(reader::index_argument(index, "index"))
            .release()
            .ptr();
    });
}

// Follows the same path as raw_event: parse the argument, check `self`, convert the index, then
// hand the new reference to the caller.
PyObject* parsed_event(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        PyObject* index = single_argument(args, kwargs, "O:parsed_event", "index");
        return self_acquisition(self)
            .parsed_event(reader::index_argument(index, "index"))
            .release()
            .ptr();
    });
}

// The table must live as long as the process, since each method descriptor keeps a pointer to its
// entry. It needs no null entry at the end because add_acquisition walks it with a range loop.
// CPython splits each text at the "--" line into __text_signature__ and the docstring proper.
PyMethodDef acquisition_methods[] = {
    {"raw_event", VESK_CFUNCTION(raw_event), METH_VARARGS | METH_KEYWORDS,
     "raw_event($self, index)\n--\n\nFetch a raw event as `bytes`."},
    {"parsed_event", VESK_CFUNCTION(parsed_event), METH_VARARGS | METH_KEYWORDS,
     "parsed_event($self, index)\n--\n\nFetch a parsed event. Requires `veskdaq` to be "
     "installed."},
};

// The first parameter is the module-level `self`, which is null here because add_functions passes
// none.
PyObject* is_acquisition(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        PyObject* value = single_argument(args, kwargs, "O:is_acquisition", "path");
        // The argument is converted while the lock is still held, since that reads a Python
        // object. Only the file system check that follows runs without the lock.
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
        // The directory is walked into plain C++ objects first, without the lock; the second loop
        // makes Python objects of them and needs the lock back.
        std::vector<acq::Acquisition> found;
        {
            nb::gil_scoped_release unlocked;
            found = acq::list_acquisitions(root);
        }
        nb::list acquisitions;
        for (const auto& acquisition : found) {
            // Entries that cannot be opened as an Acquisition object are left out.
            try {
                // Each entry is opened again by its path, which can fail although the search
                // listed it. The caught error is dropped with the exception object, so no Python
                // error stays pending and the list is merely shorter. Exceptions of other types
                // still end the call.
                acquisitions.append(nb::cast(AcquisitionObject::open(acquisition.path())));
            } catch (nb::python_error&) {
            }
        }
        return acquisitions.release().ptr();
    });
}

PyObject* export_csv(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        // The order of the names matches the four "O" codes and the four pointers. There is no "|"
        // in the format, so every argument is required, and the pointers, which start without a
        // value, are read only after a successful parse.
        const char* keywords[] = {"acq", "indices", "out_dir", "pedestals_correction", nullptr};
        PyObject *acq_arg, *indices_arg, *out_dir_arg, *pedestals_arg;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:export_csv",
                                         const_cast<char**>(keywords), &acq_arg, &indices_arg,
                                         &out_dir_arg, &pedestals_arg))
            throw nb::python_error();
        // The type test comes first because inst_ready may be asked only of objects that nanobind
        // made. The second test refuses an Acquisition whose __init__ has not completed.
        if (!nb::isinstance<AcquisitionObject>(acq_arg) || !nb::inst_ready(acq_arg))
            reader::argument_type_error("acq", "expected an Acquisition");
        const auto& acquisition = *nb::inst_ptr<AcquisitionObject>(acq_arg);
        // The remaining arguments are converted in signature order before the export begins, so a
        // bad one is reported before any event is exported, and with several bad ones the leftmost
        // is named.
        auto indices = reader::indices_argument(indices_arg, "indices");
        auto out_dir = reader::path_argument(out_dir_arg, "out_dir");
        bool pedestals = reader::bool_argument(pedestals_arg, "pedestals_correction");
        reader::export_events(acquisition.handle(), indices, out_dir, pedestals);
        return nb::none().release().ptr();
    });
}

// As with acquisition_methods, the function objects keep pointers into this table, so it has to be
// static and its entries must stay in place.
PyMethodDef module_functions[] = {
    {"is_acquisition", VESK_CFUNCTION(is_acquisition), METH_VARARGS | METH_KEYWORDS,
     "is_acquisition(path)\n--\n\nCheck if a folder is a valid acquisition."},
    {"list_acquisitions", VESK_CFUNCTION(list_acquisitions), METH_VARARGS | METH_KEYWORDS,
     "list_acquisitions(root_dir)\n--\n\nList all acquisitions in a directory."},
    {"export_csv", VESK_CFUNCTION(export_csv), METH_VARARGS | METH_KEYWORDS,
     "export_csv(acq, indices, out_dir, pedestals_correction)\n--\n\n"},
};

// IterEvents exists but is reached only through the objects the
// module returns, not as a module attribute. Returns the type.
nb::object add_iter_events(nb::module_& m) {
    // nanobind puts every class it registers on the module as an attribute, so IterEvents appears
    // there for a moment and is taken away again at the end of this function.
    nb::class_<reader::EventIterator> cls(m, "IterEvents",
                                          "Iterator over events in an acquisition");
    cls.attr("__module__") = kPackage;  // before any method, which takes it over
    cls.def(
           "__init__",
           [](reader::EventIterator* self, nb::handle_t<AcquisitionObject> acq) {
               // nanobind has allocated the memory, and __init__ builds the C++ object in it. The
               // borrowed handle becomes a counted reference, so the Acquisition cannot vanish
               // while it is being iterated.
               new (self) reader::EventIterator(nb::borrow(acq));
           },
           nb::arg("acq"))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](reader::EventIterator& self) {
            // The end of the events is an object without a pointer, which is different from
            // Python's None. It becomes StopIteration, as the iterator protocol asks.
            nb::object event = self.next();
            if (!event.is_valid())
                throw nb::stop_iteration();
            return event;
        });
    // Deleting the attribute also drops the module's reference to the type. The returned object
    // holds another, which add_acquisition stores in the __iter__ binding.
    nb::delattr(m, "IterEvents");
    return cls;
}

void add_acquisition(nb::module_& m, nb::object iter_events_type) {
    // Builds one getter per kind of auxiliary file. For example,
    // misc(acq::MiscDataKind::PedestalsCalibration) returns a function that calls self.misc_data
    // with that kind, so the four calibration and readout properties differ only in the captured
    // value.
    auto misc = [](acq::MiscDataKind kind) {
        return [kind](const AcquisitionObject& self) { return self.misc_data(kind); };
    };
    nb::class_<AcquisitionObject> cls(m, "Acquisition",
                                      "Python wrapper around an acquisition directory handle.");
    cls.attr("__module__") = kPackage;  // before any method, which takes it over
    cls.def(
           "__init__",
           [](AcquisitionObject* self, const std::filesystem::path& root) {
               // If open throws, nothing has been built in `self` and the instance stays not
               // ready, which is the state self_acquisition and export_csv test for.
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
        .def_prop_ro("record", &record_object,
                     nb::sig("def record(self) -> dict[str, typing.Any] | None"), kRecordDoc)
        .def("__len__", &AcquisitionObject::len)
        .def("read_arrays", &reader::read_arrays, nb::arg("start") = 0,
             nb::arg("stop").none() = nb::none(), nb::kw_only(), nb::arg("pedestals") = false,
             nb::arg("shape").none() = nb::none(),
             nb::sig("def read_arrays(self, start: int = 0, stop: int | None = None, *, "
                     "pedestals: bool = False, shape: tuple[int, int, int] | None = None) "
                     "-> EventArrays"),
             kReadArraysDoc)
        .def("__getitem__", &AcquisitionObject::item, nb::arg("index_or_slice").none())
        .def("_parse_failures", &AcquisitionObject::parse_failures, nb::arg("first"),
             nb::arg("count"),
             "The events among `count` from `first` on that do not read or parse, as "
             "(index, parsed, message), parsed true when the event was read and refused by "
             "the parser; used by veskacq.verify.")
        .def(
            "__iter__",
            // Holding the IterEvents type keeps it alive, as no module attribute does.
            [iter_events_type](const AcquisitionObject& self) {
                // A fresh copy of the Acquisition object, walked by a new iterator.
                return reader::EventIterator(nb::cast(AcquisitionObject(self)));
            },
            nb::sig("def __iter__(self) -> typing.Iterator[dict[str, typing.Any]]"));
    // These methods are added after the nanobind ones because they need the finished type object.
    // The loop variable is a reference on purpose: a descriptor made from a copy would point at
    // memory that is gone after the iteration.
    for (PyMethodDef& def : acquisition_methods) {
        nb::object method =
            nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def));
        // steal takes over the new reference without counting it again. A null result means that
        // CPython has set an error, which is passed on.
        if (!method.is_valid())
            throw nb::python_error();
        nb::setattr(cls, def.ml_name, method);
    }
}

void add_functions(nb::module_& m) {
    for (PyMethodDef& def : module_functions) {
        // The third argument becomes __module__ of the function, so it shows as part of `veskacq`
        // and not of `_veskacq`. The function object takes its own reference to that string, so
        // the temporary may go at the end of the statement.
        nb::object function = nb::steal(PyCFunction_NewEx(&def, nullptr, nb::str(kPackage).ptr()));
        if (!function.is_valid())
            throw nb::python_error();
        nb::setattr(m, def.ml_name, function);
    }
}

void add_event_arrays(nb::module_& m) {
    using reader::EventArraysObject;
    // Turns a pointer to a member into a property getter, so field(&EventArraysObject::data) reads
    // self.data. Returning the nb::object by value adds a reference to the same array; the samples
    // are not copied.
    auto field = [](nb::object EventArraysObject::*member) {
        return [member](const EventArraysObject& self) { return self.*member; };
    };
    nb::class_<EventArraysObject> cls(
        m, "EventArrays",
        "Events of one shape as numpy arrays, the result of Acquisition.read_arrays.");
    cls.attr("__module__") = kPackage;  // before any method, which takes it over
    cls.def_prop_ro("events", field(&EventArraysObject::events),
                    nb::sig("def events(self) -> numpy.typing.NDArray[numpy.int64]"),
                    "Event numbers, int64 [event].")
        .def_prop_ro("data", field(&EventArraysObject::data),
                     nb::sig("def data(self) -> numpy.typing.NDArray[numpy.float32]"),
                     "Samples, float32 [event, channel, sample]; NaN for a channel not read.")
        .def_prop_ro("window_labels", field(&EventArraysObject::window_labels),
                     nb::sig("def window_labels(self) -> numpy.typing.NDArray[numpy.int32]"),
                     "Window numbers, int32 [event, channel, window]; -1 for a channel not read.")
        .def_prop_ro("time", field(&EventArraysObject::time),
                     nb::sig("def time(self) -> numpy.typing.NDArray[numpy.float32]"),
                     "Sample times, float32 [event, channel, sample]; NaN for a channel not read.")
        .def_prop_ro(
            "timing", field(&EventArraysObject::timing),
            nb::sig("def timing(self) -> numpy.typing.NDArray[numpy.uint32] | None"),
            "Window timings of falunv1 boards, uint32 [event, channel, window]; else None.")
        .def_prop_ro(
            "skipped", [](const EventArraysObject& self) { return self.skipped; },
            nb::sig("def skipped(self) -> list[tuple[int, str, str]]"),
            "Events left out, as (event, reason, detail); reason is \"read\", \"parse\", "
            "\"correction\" or \"shape\".")
        .def("__len__", [](const EventArraysObject& self) { return nb::len(self.events); })
        .def("__repr__",
             [](const EventArraysObject& self) {
                 // The slice 1:3 drops the event axis from data's shape. With data of shape (100,
                 // 16, 256) and two skipped events the text is "EventArrays(100 events of shape
                 // (16, 256), 2 skipped)".
                 return nb::str("EventArrays({} events of shape {}, {} skipped)")
                     .format(nb::len(self.events), self.data.attr("shape")[nb::slice(1, 3)],
                             nb::len(self.skipped));
             })
        .def("__getstate__", &EventArraysObject::state)
        .def("__setstate__", [](EventArraysObject& self, const nb::tuple& state) {
            // Unpickling makes the instance without calling __init__, so the C++ object is built
            // here, in place, from the tuple that __getstate__ returned. Assigning to `self`
            // instead would use members that do not exist yet.
            new (&self) EventArraysObject(EventArraysObject::from_state(state));
        });
}

}  // namespace

// The name has to match the file name of the built extension, because Python derives the init
// function it looks up from it.
NB_MODULE(_veskacq, m) {
    m.doc() = "Registers the Python bindings of the acquisition reader.";
    m.attr("__version__") = VESK_VERSION;
    reader::add_exceptions(m);
    add_event_arrays(m);
    // The inner call runs first, so the IterEvents type is registered before __iter__ captures it.
    add_acquisition(m, add_iter_events(m));
    add_functions(m);
}
