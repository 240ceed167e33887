/*
 * Converts Python call arguments to C++ values, raising exceptions that name the argument at
 * fault. Conversions go through the C API; when one leaves an exception pending,
 * name_pending_error replaces it with one of the same type and a prefixed message. All of it needs
 * the interpreter lock and expects no exception to be pending on entry, because some checks rely
 * on PyErr_Occurred.
 */
#include "reader/arguments.hpp"

#include <nanobind/nanobind.h>

#include <string>

#include "reader/errors.hpp"

namespace reader {
namespace {

// Re-raises the pending exception with the same type and "argument '<name>': " before its
// message.
[[noreturn]] void name_pending_error(const char* name) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Fetching clears the pending exception and hands over its references. Normalizing makes the
    // value a real exception instance, so that str() gives its message.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    nb::object owned_type = nb::steal(type), owned_value = nb::steal(value);
    Py_XDECREF(traceback);
    nb::str message = nb::str(owned_value);
    raise(type, std::string("argument '") + name + "': " + message.c_str());
}

}  // namespace

void argument_type_error(const char* name, const char* message) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': " + message);
}

std::uint64_t index_argument(PyObject* value, const char* name) {
    PyObject* number = PyNumber_Index(value);
    if (!number)
        name_pending_error(name);
    unsigned long long index = PyLong_AsUnsignedLongLong(number);
    Py_DECREF(number);
    // UINT64_MAX is both a valid index and the error result, so only the pending exception
    // decides. Negative numbers and those from 2**64 up end here.
    if (PyErr_Occurred())
        name_pending_error(name);
    return index;
}

// Unlike index_argument, this accepts a bound of any size: 5 stays 5, 2**63 and above become
// UINT64_MAX, and -1 raises IndexError.
std::uint64_t bound_argument(PyObject* value, const char* name) {
    nb::object number = nb::steal(PyNumber_Index(value));
    if (!number.is_valid())
        name_pending_error(name);
    int overflow = 0;
    const long long bound = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow == 0 && bound == -1 && PyErr_Occurred())
        name_pending_error(name);
    if (overflow < 0 || (overflow == 0 && bound < 0))
        raise(PyExc_IndexError, "index out of bounds");
    return overflow > 0 ? UINT64_MAX : static_cast<std::uint64_t>(bound);
}

std::filesystem::path path_argument(PyObject* value, const char* name) {
    PyObject* encoded = nullptr;
    // Decodes str with the file-system encoding (surrogates back to bytes) and calls
    // os.fspath on path-like objects.
    if (!PyUnicode_FSConverter(value, &encoded))
        name_pending_error(name);
    std::filesystem::path path(std::string(PyBytes_AS_STRING(encoded),
                                           static_cast<std::size_t>(PyBytes_GET_SIZE(encoded))));
    // The path has copied the bytes by now, so the converter's reference can go.
    Py_DECREF(encoded);
    return path;
}

std::vector<std::uint64_t> indices_argument(PyObject* value, const char* name) {
    // A str passes the sequence check below, so it is refused first.
    if (PyUnicode_Check(value))
        argument_type_error(name, "a str is not a sequence of event numbers");
    // PySequence_Fast would accept any iterable; this check keeps out sets and generators.
    if (!PySequence_Check(value)) {
        std::string message = std::string("'") + Py_TYPE(value)->tp_name +
                              "' object is not a sequence of event numbers";
        argument_type_error(name, message.c_str());
    }
    nb::object items = nb::steal(PySequence_Fast(value, ""));
    if (!items.is_valid())
        name_pending_error(name);
    Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    std::vector<std::uint64_t> indices;
    indices.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i)
        indices.push_back(index_argument(PySequence_Fast_GET_ITEM(items.ptr(), i), name));
    return indices;
}

// Other types are refused, not tested for truth, so 0, 1 and None raise TypeError.
bool bool_argument(PyObject* value, const char* name) {
    if (PyBool_Check(value))
        return value == Py_True;
    // numpy.bool_ is not a subclass of bool but is a bool to its users.
    PyTypeObject* type = Py_TYPE(value);
    if (std::string_view(type->tp_name) == "numpy.bool" ||
        std::string_view(type->tp_name) == "numpy.bool_") {
        int truth = PyObject_IsTrue(value);
        if (truth < 0)
            name_pending_error(name);
        return truth != 0;
    }
    std::string message = std::string("'") + type->tp_name + "' object is not a bool";
    argument_type_error(name, message.c_str());
}

}  // namespace reader
