#include "reader/misc_data_decoder.hpp"

namespace reader {
namespace {

// Auxiliary files are pickles written by calibration scripts. Plain pickle.loads would run any
// callable a file names, so only the globals that plain values, numpy arrays, numpy scalars,
// dtypes and OrderedDict need are resolved (numpy pickles name numpy.core before numpy 2 and
// numpy._core since). Protocols 0-2 spell bytes as _codecs.encode(text, "latin1"); that
// function is replaced by one that only does that.
constexpr const char* kDecoderSource = R"py(
import codecs
import gzip
import io
import pickle

_NUMPY_FUNCTIONS = {
    ("multiarray", "_reconstruct"),
    ("multiarray", "scalar"),
    ("numeric", "_frombuffer"),
}
_ALLOWED = {
    ("numpy", "ndarray"),
    ("numpy", "dtype"),
    ("collections", "OrderedDict"),
    ("builtins", "set"),
    ("builtins", "frozenset"),
    ("builtins", "complex"),
    ("builtins", "bytearray"),
    ("builtins", "bytes"),
} | {
    (package + "." + module, name)
    for package in ("numpy.core", "numpy._core")
    for module, name in _NUMPY_FUNCTIONS
}


def _latin1_encode(text, encoding):
    if encoding != "latin1":
        raise pickle.UnpicklingError(f"encoding '{encoding}' is forbidden")
    return codecs.encode(text, "latin1")


class RestrictedUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        # Protocols 0-2 name the builtins module as Python 2 did.
        if module == "__builtin__":
            module = "builtins"
        if (module, name) == ("_codecs", "encode"):
            return _latin1_encode
        if (module, name) in _ALLOWED:
            return super().find_class(module, name)
        raise pickle.UnpicklingError(f"global '{module}.{name}' is forbidden")


def decode(data):
    return RestrictedUnpickler(io.BytesIO(gzip.decompress(data))).load()
)py";

// The decode function, made on first use and kept for the process.
PyObject* decoder() {
    static PyObject* decode = nullptr;
    if (decode)
        return decode;
    nb::dict scope;
    scope["__builtins__"] = nb::module_::import_("builtins");
    scope["__name__"] = "veskacq._misc_data";
    PyObject* ran = PyRun_String(kDecoderSource, Py_file_input, scope.ptr(), scope.ptr());
    if (!ran)
        throw nb::python_error();
    Py_DECREF(ran);
    decode = nb::object(scope["decode"]).release().ptr();
    return decode;
}

}  // namespace

nb::object decode_misc_data(std::span<const std::uint8_t> bytes) {
    nb::bytes data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return nb::borrow(decoder())(data);
}

}  // namespace reader
