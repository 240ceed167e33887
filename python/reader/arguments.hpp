// Conversion of the arguments of the module's functions, with errors that name the argument
// ("argument 'index': 'str' object cannot be interpreted as an integer").
#pragma once

#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace reader {

// A non-negative int (bools count as ints).
std::uint64_t index_argument(PyObject* value, const char* name);

// A bound of a range of events, as a slice takes it: a non-negative int, clamped to 2**64 - 1;
// a negative one raises IndexError("index out of bounds").
std::uint64_t bound_argument(PyObject* value, const char* name);

// Anything Python accepts as a file-system path: str, bytes or os.PathLike.
std::filesystem::path path_argument(PyObject* value, const char* name);

// A sequence of non-negative ints; a str is refused.
std::vector<std::uint64_t> indices_argument(PyObject* value, const char* name);

// True or False (numpy bools included).
bool bool_argument(PyObject* value, const char* name);

// Raises TypeError("argument '<name>': <message>").
[[noreturn]] void argument_type_error(const char* name, const char* message);

}  // namespace reader
