// The one place where errors of the acquisition library become Python exceptions.
//
// Every raise_* function sets the Python error indicator and throws nb::python_error, so a
// caller simply stops; nanobind (or guarded() for plain CPython functions) hands the exception
// to Python. Call them with the interpreter lock held.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "acq/export/export_error.hpp"
#include "acq/parsing/parsing_error.hpp"
#include "acq/storage/errors.hpp"

namespace reader {

namespace nb = nanobind;

// Makes the reader's own exception types (MetadataError, ParsingError, ExportError,
// FullChunkError, CorruptAcquisitionError) attributes of `m`, with the function that unpickling
// calls to rebuild them.
void add_exceptions(nb::module_& m);

// Sets `type` with `message` as the pending Python exception and throws nb::python_error.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// The error table of the reader: FileNotFoundError("Invalid path"), IndexError("Index out of
// bounds"), acquisition.MetadataError("Acquisition is missing metadata"),
// acquisition.CorruptAcquisitionError("Corrupt acquisition: chunk 0: index entry 3 ..."), ...
[[noreturn]] void raise_acquisition_error(const acq::AcquisitionError& error);

// The message raise_acquisition_error raises with.
std::string acquisition_error_message(const acq::AcquisitionError& error);

// acquisition.MetadataError("Could not process metadata: <display>").
[[noreturn]] void raise_metadata_error(const acq::MetadataError& error);

// acquisition.MetadataError("Could not process metadata: failed to serialized"), chained from
// the pending Python exception `cause` (a YAML loader's error).
[[noreturn]] void raise_metadata_error_from(nb::python_error& cause);

// acquisition.ParsingError("Failed to parse event: <display>").
[[noreturn]] void raise_parsing_error(const acq::ParsingError& error);

// The message raise_parsing_error raises with.
std::string parsing_error_message(const acq::ParsingError& error);

// acquisition.ExportError("Could not export: <display>").
[[noreturn]] void raise_export_error(const acq::ExportError& error);

// Issues a Python warning of `category` (RuntimeWarning, ...) attributed to the caller's line.
// Throws nb::python_error when the warning filters turn it into an exception.
void warn(PyObject* category, const std::string& message);

// Runs `body`, which returns a new reference or throws, for a function called directly by
// CPython: a thrown Python error is restored and nullptr returned, as CPython expects.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (nb::python_error& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

}  // namespace reader
