#include "reader/errors.hpp"

#include <string>

namespace reader {
namespace {

using AcqKind = acq::AcquisitionError::Kind;

// The module's own exception types. Each is a plain subclass of Exception shown as
// "acquisition.<Name>", made the first time it is raised and kept for the process.
enum class OwnException { FullChunk, Metadata, Parsing, Export };

PyObject* own_exception(OwnException which) {
    static PyObject* types[4] = {};
    static constexpr const char* names[4] = {"acquisition.FullChunkError",
                                             "acquisition.MetadataError",
                                             "acquisition.ParsingError", "acquisition.ExportError"};
    auto slot = static_cast<int>(which);
    if (!types[slot]) {
        types[slot] = PyErr_NewException(names[slot], PyExc_Exception, nullptr);
        if (!types[slot])
            throw nb::python_error();
    }
    return types[slot];
}

// The Python exception type and message of each storage error.
std::pair<PyObject*, std::string> acquisition_exception(const acq::AcquisitionError& error) {
    switch (error.kind) {
        case AcqKind::InvalidPath:
            return {PyExc_FileNotFoundError, "Invalid path"};
        case AcqKind::AlreadyExists:
            return {PyExc_FileExistsError, "Acquisition already exists"};
        case AcqKind::CreationError:
            return {PyExc_OSError, "Could not create acquisition"};
        case AcqKind::AccessError:
            return {PyExc_OSError, "Could not read acquisition: " + error.detail};
        case AcqKind::IndexOutOfBounds:
            return {PyExc_IndexError, "Index out of bounds"};
        case AcqKind::FullChunk:
            return {own_exception(OwnException::FullChunk), "Chunk capacity exceeded"};
        case AcqKind::WriteError:
            return {PyExc_OSError, "Failed to write data"};
        case AcqKind::MetadataMissing:
            return {own_exception(OwnException::Metadata), "Acquisition is missing metadata"};
        case AcqKind::MetadataAlreadyWritten:
            return {own_exception(OwnException::Metadata), "Cannot write metadata twice"};
        case AcqKind::InvalidMetadata:
            return {PyExc_ValueError, "Invalid metadata"};
        case AcqKind::NoSuchMiscData:
            return {PyExc_ValueError, "No such misc data"};
        case AcqKind::Unknown:
            return {PyExc_OSError, "Unknown error"};
    }
    return {PyExc_OSError, "Unknown error"};
}

}  // namespace

void raise(PyObject* type, std::string_view message) {
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), std::ssize(message));
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw nb::python_error();
}

void raise_acquisition_error(const acq::AcquisitionError& error) {
    auto [type, message] = acquisition_exception(error);
    raise(type, message);
}

void raise_metadata_error(const acq::MetadataError& error) {
    raise(own_exception(OwnException::Metadata),
          std::string("Could not process metadata: ").append(error.display()));
}

void raise_metadata_error_from(nb::python_error& cause) {
    acq::MetadataError error(acq::MetadataError::Kind::Serialization);
    std::string message = std::string("Could not process metadata: ").append(error.display());
    nb::raise_from(cause, own_exception(OwnException::Metadata), "%s", message.c_str());
}

void raise_parsing_error(const acq::ParsingError& error) {
    raise(own_exception(OwnException::Parsing),
          std::string("Failed to parse event: ").append(error.display()));
}

void raise_export_error(const acq::ExportError& error) {
    raise(own_exception(OwnException::Export),
          std::string("Could not export: ").append(error.display()));
}

}  // namespace reader
