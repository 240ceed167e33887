#include "reader/misc_data_decoder.hpp"

#include "acq/calibration/pedestals.hpp"
#include "acq/calibration/pickle_outline.hpp"

namespace reader {
namespace {

// Auxiliary files are pickles written by calibration scripts. Plain pickle.loads would run any
// callable a file names, so only the globals that plain values, numpy arrays, numpy scalars,
// dtypes and OrderedDict need are resolved (numpy pickles name numpy.core before numpy 2 and
// numpy._core since). Protocols 0-2 spell bytes as _codecs.encode(text, "latin1"); that
// function is replaced by one that only does that.
//
// Memory stays bounded whatever a file claims. An auxiliary file is small (a pedestals table
// is a few boards x channels x cells of floats, well below a megabyte), so decompression stops
// at MAX_DECOMPRESSED (256 MiB, the bound of the pedestals decoder too). The pickle's opcodes
// are checked before it is loaded (_outline): CPython's unpickler allocates a stated length or
// memo index before it reads on. And where a value's size comes from a number in the pickle
// (bytes(n), an array's shape, a dtype's item size), it may not exceed the pickle's own length:
// real files carry the data such values hold. Pickles that name globals go through the
// unpickler written in Python, whose BUILD step can be checked before numpy's __setstate__
// allocates an array of the stated shape; plain values keep the faster one.
constexpr const char* kDecoderSource = R"py(
import codecs
import gzip
import io
import operator
import pickle
import sys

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


def _gunzip(data):
    pieces, size = [], 0
    with gzip.GzipFile(fileobj=io.BytesIO(data)) as stream:
        while piece := stream.read(1 << 20):
            size += len(piece)
            if size > MAX_DECOMPRESSED:
                raise ValueError(
                    f"the file is larger than {MAX_DECOMPRESSED >> 20} MiB once decompressed"
                )
            pieces.append(piece)
    return b"".join(pieces)


def _check(limit, what, size, unit="bytes"):
    if size > limit:
        raise pickle.UnpicklingError(
            f"the pickle asks for {what} ({size} {unit}), more than its own {limit} bytes"
        )


def _check_array(limit, shape, dtype):
    # Bytes of data, or elements of an array of objects (each needs a value in the pickle).
    import numpy

    dtype = numpy.dtype(dtype)
    count = 1
    for n in shape if isinstance(shape, (tuple, list)) else (shape,):
        count *= operator.index(n)
    if dtype.hasobject:
        _check(limit, "an array of objects", count, "elements")
    else:
        _check(limit, "an array", count * dtype.itemsize)


class _ArrayType:
    """Stands for numpy.ndarray: calling it checks the size first, _reconstruct unwraps it."""

    def __init__(self, array_type, limit):
        self.type, self.limit = array_type, limit

    def __call__(self, shape, dtype=float, *args, **kwargs):
        _check_array(self.limit, shape, dtype)
        return self.type(shape, dtype, *args, **kwargs)


def _bounded_bytes(make, limit):
    def bounded(*args):
        if args and isinstance(args[0], int):
            _check(limit, make.__name__, args[0])
        return make(*args)

    return bounded


def _bounded_reconstruct(reconstruct, limit):
    def bounded(subtype, shape, dtype):
        if isinstance(subtype, _ArrayType):
            subtype = subtype.type
        _check_array(limit, shape, dtype)
        return reconstruct(subtype, shape, dtype)

    return bounded


def _bounded_scalar(scalar, limit):
    def bounded(dtype, *args):
        if not dtype.hasobject:
            _check(limit, "a scalar", dtype.itemsize)
        return scalar(dtype, *args)

    return bounded


_BOUNDED = {
    "bytes": _bounded_bytes,
    "bytearray": _bounded_bytes,
    "ndarray": _ArrayType,
    "_reconstruct": _bounded_reconstruct,
    "scalar": _bounded_scalar,
}


class _Allowlist:
    def __init__(self, file, limit):
        super().__init__(file)
        self.limit = limit

    def find_class(self, module, name):
        # Protocols 0-2 name the builtins module as Python 2 did.
        if module == "__builtin__":
            module = "builtins"
        if (module, name) == ("_codecs", "encode"):
            return _latin1_encode
        if (module, name) not in _ALLOWED:
            raise pickle.UnpicklingError(f"global '{module}.{name}' is forbidden")
        found = super().find_class(module, name)
        bounded = _BOUNDED.get(name)
        return bounded(found, self.limit) if bounded else found


class RestrictedUnpickler(_Allowlist, pickle.Unpickler):
    pass


class _GuardedUnpickler(_Allowlist, pickle._Unpickler):
    def load_build(self):
        # An array's state names its shape and dtype; numpy allocates them before it looks at
        # the data that should fill them.
        state, target = self.stack[-1], self.stack[-2]
        numpy = sys.modules.get("numpy")
        if numpy and isinstance(target, numpy.ndarray) and isinstance(state, tuple) and len(state) >= 4:
            _check_array(self.limit, state[-4], state[-3])
        super().load_build()

    dispatch = dict(pickle._Unpickler.dispatch)
    dispatch[pickle.BUILD[0]] = load_build


def decode(data):
    pickled = _gunzip(data)
    refused, names_globals = _outline(pickled)
    if refused is not None:
        raise pickle.UnpicklingError(refused)
    unpickler = _GuardedUnpickler if names_globals else RestrictedUnpickler
    return unpickler(io.BytesIO(pickled), len(pickled)).load()
)py";

// The decode function, made on first use and kept for the process.
PyObject* decoder() {
    static PyObject* decode = nullptr;
    if (decode)
        return decode;
    nb::dict scope;
    scope["__builtins__"] = nb::module_::import_("builtins");
    scope["__name__"] = "veskacq._misc_data";
    scope["MAX_DECOMPRESSED"] = acq::Pedestals::kMaxDecompressedBytes;
    // (None, names_globals), or (why, False) for a pickle that states sizes beyond itself.
    scope["_outline"] = nb::cpp_function([](nb::bytes pickled) -> nb::tuple {
        auto outline = acq::pickle::outline(
            std::span(reinterpret_cast<const std::uint8_t*>(pickled.c_str()), pickled.size()));
        if (!outline)
            return nb::make_tuple(nb::str(outline.error().detail.c_str()), false);
        return nb::make_tuple(nb::none(), outline->names_globals);
    });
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
