/*
 * Turns the acquisition library's errors into Python exceptions and owns the exception classes
 * that Python code sees under the name "acquisition". Two tables drive it: one describes those
 * classes, the other gives each kind of storage error its exception type and message. The raising
 * functions compose a text, pick a type and end in raise(), or in nanobind's raise_from when there
 * is a cause to chain. Classes are made through own_exception() and cached without a lock of their
 * own, so the interpreter lock must be held. Pickling uses a matching pair: reduce_own_exception()
 * writes what restore_exception() later reads.
 */
#include "reader/errors.hpp"

#include <string>
#include <utility>

#include "common/error_table.hpp"

namespace reader {
namespace {

// The module's own exception types. Each is a plain subclass of Exception (or, for damaged
// files, of OSError, so that code handling unreadable acquisitions handles it too) shown as
// "acquisition.<Name>", made the first time it is needed and kept for the process.
enum class OwnException {
    FullChunk,
    Metadata,
    Parsing,
    Export,
    CorruptAcquisition,
    // Not a further kind but a second name for the highest enumerator. A kind added at the end
    // must move it, because it is the bound handed to error_table.
    Last = CorruptAcquisition
};

enum class Base { Exception, OS };

struct OwnExceptionName {
    OwnException kind;
    const char* name;  // as shown; the part after the dot is the class's own name
    Base base;
};

// add_exceptions() publishes these rows, restore_exception() searches them by short name, and
// own_exception() takes its cache size from them, so enumerator values must run from 0 without
// gaps.
constexpr auto kOwnExceptions = common::error_table<OwnException::Last, OwnExceptionName>({
    {OwnException::FullChunk, "acquisition.FullChunkError", Base::Exception},
    {OwnException::Metadata, "acquisition.MetadataError", Base::Exception},
    {OwnException::Parsing, "acquisition.ParsingError", Base::Exception},
    {OwnException::Export, "acquisition.ExportError", Base::Exception},
    {OwnException::CorruptAcquisition, "acquisition.CorruptAcquisitionError", Base::OS},
});

// Where unpickling finds the function that rebuilds an exception (see restore_exception).
constexpr const char* kRestoreModule = "veskacq._veskacq";
// Registration and lookup share this constant. Pickles store the name too, so renaming the
// function makes existing ones unloadable.
constexpr const char* kRestoreFunction = "_restore_error";

// "acquisition.ParsingError" gives "ParsingError". Without a dot, find() returns npos, adding 1
// wraps to 0, and the whole name comes back.
std::string_view short_name(const OwnExceptionName& row) {
    std::string_view name(row.name);
    return name.substr(name.find('.') + 1);
}

// The shown module "acquisition" does not exist, so pickle cannot find the class by its name:
// an instance pickles as a call of veskacq._veskacq._restore_error(<short name>, args) instead,
// with the instance's __dict__ (notes and the like) as its state.
PyObject* reduce_own_exception(PyObject* self, PyObject*) {
    return guarded([&] {
        nb::object restore = nb::module_::import_(kRestoreModule).attr(kRestoreFunction);
        nb::handle type = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self)));
        nb::object args = nb::borrow(self).attr("args");
        nb::object state = nb::none();
        // Returns a new reference, hence the steal, and creates an empty dict when the instance
        // has none yet.
        if (PyObject* dict = PyObject_GenericGetDict(self, nullptr)) {
            state = nb::steal(dict);
            // None in the third place tells pickle that there is no state to apply.
            if (nb::len(state) == 0)
                state = nb::none();
        } else {
            // An instance without a __dict__ is no failure. The pending error has to go, because
            // CPython rejects a result returned while an error is set.
            PyErr_Clear();
        }
        // For MetadataError("x") without notes this is (restore, ("MetadataError", ("x",)), None).
        return nb::make_tuple(restore, nb::make_tuple(type.attr("__name__"), args), state)
            .release()
            .ptr();
    });
}

PyObject* own_exception(OwnException which);

// restore_error(name, args): the exception type `name` (MetadataError, ...) called with args.
PyObject* restore_exception(PyObject*, PyObject* call_args) {
    return guarded([&] {
        const char* name = nullptr;
        PyObject* args = nullptr;
        // Both results are borrowed from call_args. "O!" insists on a tuple because
        // PyObject_CallObject takes its arguments only in that form.
        if (!PyArg_ParseTuple(call_args, "sO!:_restore_error", &name, &PyTuple_Type, &args))
            throw nb::python_error();
        // When the constructor itself fails, nullptr is returned with Python's error already set,
        // and guarded() passes both on untouched.
        for (const OwnExceptionName& row : kOwnExceptions)
            if (short_name(row) == name)
                return PyObject_CallObject(own_exception(row.kind), args);
        raise(PyExc_ValueError, "not an exception of the reader");
    });
}

// The descriptors made from this keep a pointer to it, so it needs static lifetime; one definition
// serves all the classes.
PyMethodDef reduce_method = {"__reduce__", reinterpret_cast<PyCFunction>(reduce_own_exception),
                             METH_NOARGS, nullptr};

// Returns a new reference. PyErr_NewException splits the name at its last dot into __module__ and
// __name__. __reduce__ is installed as a method descriptor because a plain built-in function
// stored on a class would not be bound to the instance, and reduce_own_exception() would not
// receive its self.
PyObject* make_own_exception(const OwnExceptionName& row) {
    nb::object type = nb::steal(PyErr_NewException(
        row.name, row.base == Base::OS ? PyExc_OSError : PyExc_Exception, nullptr));
    if (!type.is_valid())
        throw nb::python_error();
    nb::object reduce =
        nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), &reduce_method));
    if (!reduce.is_valid())
        throw nb::python_error();
    nb::setattr(type, "__reduce__", reduce);
    return type.release().ptr();
}

// Returns a borrowed reference; the cache keeps its own for the life of the process. If making the
// class throws, the slot stays null and the next call tries again.
PyObject* own_exception(OwnException which) {
    static PyObject* types[kOwnExceptions.size()] = {};
    PyObject*& type = types[std::to_underlying(which)];
    if (!type)
        type = make_own_exception(common::row_of(kOwnExceptions, which));
    return type;
}

// The Python exception a storage error becomes.
enum class RaisedAs {
    FileNotFound,
    FileExists,
    OS,
    Index,
    Value,
    FullChunkError,
    MetadataError,
    CorruptAcquisitionError
};

// Returns a borrowed reference, for built-in and own types alike.
PyObject* exception_type(RaisedAs type) {
    switch (type) {
        case RaisedAs::FileNotFound:
            return PyExc_FileNotFoundError;
        case RaisedAs::FileExists:
            return PyExc_FileExistsError;
        case RaisedAs::OS:
            return PyExc_OSError;
        case RaisedAs::Index:
            return PyExc_IndexError;
        case RaisedAs::Value:
            return PyExc_ValueError;
        case RaisedAs::FullChunkError:
            return own_exception(OwnException::FullChunk);
        case RaisedAs::MetadataError:
            return own_exception(OwnException::Metadata);
        case RaisedAs::CorruptAcquisitionError:
            return own_exception(OwnException::CorruptAcquisition);
    }
    // There is no default case, so a new RaisedAs value needs its own case above: reaching this
    // point is undefined behaviour.
    std::unreachable();
}

// The type is held as a RaisedAs and not as a PyObject* because the table is a compile-time
// constant, while exception objects exist only at run time.
struct AcquisitionFacts {
    acq::AcquisitionError::Kind kind;
    RaisedAs type;
    std::string_view message;  // AccessError and CorruptChunk append their detail
};

using Kind = acq::AcquisitionError::Kind;

// The two messages that end in ": " are completed by acquisition_error_message(); the others are
// raised as they stand.
constexpr auto kAcquisitionFacts = common::error_table<Kind::Unknown, AcquisitionFacts>({
    {Kind::InvalidPath, RaisedAs::FileNotFound, "Invalid path"},
    {Kind::AlreadyExists, RaisedAs::FileExists, "Acquisition already exists"},
    {Kind::CreationError, RaisedAs::OS, "Could not create acquisition"},
    {Kind::AccessError, RaisedAs::OS, "Could not read acquisition: "},
    {Kind::IndexOutOfBounds, RaisedAs::Index, "Index out of bounds"},
    {Kind::FullChunk, RaisedAs::FullChunkError, "Chunk capacity exceeded"},
    {Kind::WriteError, RaisedAs::OS, "Failed to write data"},
    {Kind::MetadataMissing, RaisedAs::MetadataError, "Acquisition is missing metadata"},
    {Kind::MetadataAlreadyWritten, RaisedAs::MetadataError, "Cannot write metadata twice"},
    {Kind::InvalidMetadata, RaisedAs::Value, "Invalid metadata"},
    {Kind::NoSuchMiscData, RaisedAs::Value, "No such misc data"},
    {Kind::CorruptChunk, RaisedAs::CorruptAcquisitionError, "Corrupt acquisition: "},
    {Kind::Unknown, RaisedAs::OS, "Unknown error"},
});

}  // namespace

void add_exceptions(nb::module_& m) {
    for (const OwnExceptionName& row : kOwnExceptions)
        nb::setattr(m, nb::str(short_name(row).data(), short_name(row).size()),
                    own_exception(row.kind));
    // A plain CPython function, which pickle finds by its module and name.
    static PyMethodDef restore_def = {kRestoreFunction,
                                      reinterpret_cast<PyCFunction>(restore_exception),
                                      METH_VARARGS, "Rebuilds a pickled exception of the reader."};
    // The third argument becomes the function's __module__, which pickle records.
    // reduce_own_exception() looks the function up under kRestoreModule, so `m` has to be
    // importable by that name.
    nb::object restore =
        nb::steal(PyCFunction_NewEx(&restore_def, nullptr, m.attr("__name__").ptr()));
    if (!restore.is_valid())
        throw nb::python_error();
    nb::setattr(m, kRestoreFunction, restore);
}

// If the message is not valid UTF-8 or memory runs out, `text` is null and Python's own error is
// already pending; that one is thrown instead. PyErr_SetObject takes its own reference, so ours is
// dropped.
void raise(PyObject* type, std::string_view message) {
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), std::ssize(message));
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw nb::python_error();
}

// CorruptChunk with the detail "chunk 0: bad" gives "Corrupt acquisition: chunk 0: bad". For other
// kinds the detail is left out.
std::string acquisition_error_message(const acq::AcquisitionError& error) {
    std::string message(common::row_of(kAcquisitionFacts, error.kind).message);
    if (error.kind == Kind::AccessError || error.kind == Kind::CorruptChunk)
        message += error.detail;
    return message;
}

void raise_acquisition_error(const acq::AcquisitionError& error) {
    raise(exception_type(common::row_of(kAcquisitionFacts, error.kind).type),
          acquisition_error_message(error));
}

void warn(PyObject* category, const std::string& message) {
    if (PyErr_WarnEx(category, message.c_str(), 1) < 0)
        throw nb::python_error();  // the warning filters turned it into an exception
}

void raise_metadata_error(const acq::MetadataError& error) {
    raise(own_exception(OwnException::Metadata),
          std::string("Could not process metadata: ").append(error.display()));
}

// An error of kind Serialization is built just for its display text, which keeps the wording in
// one place. The message goes through "%s" so that a percent sign in it is not taken for a format.
void raise_metadata_error_from(nb::python_error& cause) {
    acq::MetadataError error(acq::MetadataError::Kind::Serialization);
    std::string message = std::string("Could not process metadata: ").append(error.display());
    nb::raise_from(cause, own_exception(OwnException::Metadata), "%s", message.c_str());
}

std::string parsing_error_message(const acq::ParsingError& error) {
    return std::string("Failed to parse event: ").append(error.display());
}

void raise_parsing_error(const acq::ParsingError& error) {
    raise(own_exception(OwnException::Parsing), parsing_error_message(error));
}

void raise_export_error(const acq::ExportError& error) {
    raise(own_exception(OwnException::Export),
          std::string("Could not export: ").append(error.display()));
}

}  // namespace reader
