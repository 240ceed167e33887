"""Auxiliary files: gzip, then an unpickler that rebuilds plain values and numpy arrays but
runs nothing else."""

import collections
import gzip
import os
import pickle
import struct
import tracemalloc

import numpy as np
import pytest

import veskacq
from reader_acquisitions import gzip_bomb, tavikv3_params, write_acquisition, write_misc

PROPERTIES = {
    "readout_metadata": "readout_metadata",
    "pedestals_calibration": "pedestals_calibration",
    "timing_calibration": "timing_calibration",
    "adc_to_mv_calibration": "adc2mv_calibration",
}


@pytest.fixture
def acq_dir(tmp_path):
    return write_acquisition(tmp_path / "a", tavikv3_params())


def read(acq_dir, prop):
    return getattr(veskacq.Acquisition(acq_dir), prop)


@pytest.mark.parametrize("prop, file_name", PROPERTIES.items())
def test_each_property_reads_its_file(acq_dir, prop, file_name):
    assert read(acq_dir, prop) is None
    write_misc(acq_dir, file_name, {"file": file_name})
    assert read(acq_dir, prop) == {"file": file_name}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_plain_values_and_numpy_arrays_load(acq_dir, protocol):
    value = collections.OrderedDict(
        table=np.arange(24, dtype=np.float32).reshape(2, 3, 4),
        fortran=np.asfortranarray(np.arange(6, dtype=">i8").reshape(2, 3)),
        records=np.zeros(2, dtype=[("gain", "<f4"), ("channel", "u2")]),
        empty=np.array([], dtype=np.float64),
        scalar=np.float64(2.5),
        kind=np.dtype("int16"),
        plain=[None, True, 3, 4.5, 1j, "text", b"", b"bytes", bytearray(b"x"), (1, 2), {1}, frozenset({2})],
    )
    write_misc(acq_dir, "pedestals_calibration", value, protocol)
    loaded = read(acq_dir, "pedestals_calibration")
    # The same objects as plain pickle.loads gives.
    expected = pickle.loads(pickle.dumps(value, protocol))
    assert type(loaded) is collections.OrderedDict
    assert list(loaded) == list(value)
    for key in ("table", "fortran", "records", "empty"):
        assert loaded[key].dtype == expected[key].dtype
        assert loaded[key].flags.f_contiguous == expected[key].flags.f_contiguous
        np.testing.assert_array_equal(loaded[key], value[key])
    assert loaded["scalar"] == 2.5 and type(loaded["scalar"]) is np.float64
    assert loaded["kind"] == np.dtype("int16")
    assert loaded["plain"] == value["plain"]


class Payload:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.mkdir, (self.marker,))


def forged(module, name):
    """A protocol 0 pickle calling module.name(0)."""
    return f"c{module}\n{name}\n(I0\ntR.".encode()


@pytest.mark.parametrize(
    "pickled, global_name",
    [
        (forged("os", "system"), "os.system"),
        (forged("builtins", "eval"), "builtins.eval"),
        (forged("numpy", "load"), "numpy.load"),
        (forged("numpy.core.multiarray", "_reconstruct_with_typo"), "numpy.core.multiarray._reconstruct_with_typo"),
        (forged("collections", "namedtuple"), "collections.namedtuple"),
        (pickle.dumps(np.array([object()], dtype=object)), "builtins.object"),
    ],
)
def test_other_globals_are_refused(acq_dir, pickled, global_name):
    write_misc(acq_dir, "timing_calibration", gzip.compress(pickled))
    with pytest.raises(pickle.UnpicklingError, match=f"^global '{global_name}' is forbidden$"):
        read(acq_dir, "timing_calibration")


def test_a_refused_global_is_never_called(acq_dir, tmp_path):
    marker = tmp_path / "created-by-pickle"
    write_misc(acq_dir, "readout_metadata", [1, Payload(str(marker))])
    with pytest.raises(pickle.UnpicklingError, match="'posix.mkdir'"):
        read(acq_dir, "readout_metadata")
    assert not marker.exists()


def test_only_latin1_bytes_are_decoded(acq_dir):
    pickled = b"c_codecs\nencode\n(Vabc\nVrot13\ntR."
    write_misc(acq_dir, "readout_metadata", gzip.compress(pickled))
    with pytest.raises(pickle.UnpicklingError, match="'rot13'"):
        read(acq_dir, "readout_metadata")


def test_gzip_and_pickle_errors_pass_through(acq_dir):
    write_misc(acq_dir, "readout_metadata", b"not gzip")
    with pytest.raises(gzip.BadGzipFile):
        read(acq_dir, "readout_metadata")
    write_misc(acq_dir, "readout_metadata", gzip.compress(b"\x80\x04garbage"))
    with pytest.raises(pickle.UnpicklingError):
        read(acq_dir, "readout_metadata")
    write_misc(acq_dir, "readout_metadata", gzip.compress(b""))
    with pytest.raises(EOFError):
        read(acq_dir, "readout_metadata")


def traced_peak(action):
    """Runs `action` and returns the most memory Python and numpy held meanwhile."""
    tracemalloc.start()
    try:
        action()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_decompression_is_bounded(acq_dir):
    bomb = gzip_bomb()
    assert len(bomb) < 5 << 20
    write_misc(acq_dir, "pedestals_calibration", bomb)

    def refused():
        with pytest.raises(ValueError, match="^the file is larger than 256 MiB once decompressed$"):
            read(acq_dir, "pedestals_calibration")

    assert traced_peak(refused) < 300 << 20


class Forged:
    """Pickles as a call of `reduce[0]` with the arguments `reduce[1]` (and a state to BUILD)."""

    def __init__(self, *reduce):
        self.reduce = reduce

    def __reduce__(self):
        return self.reduce


BIG = 1_500_000_000
# numpy's own functions, under the module names this numpy pickles them with.
RECONSTRUCT = np.zeros(1).__reduce__()[0]
SCALAR = np.float64(1).__reduce__()[0]


@pytest.mark.parametrize(
    "pickled, refusal",
    [
        (Forged(bytearray, (BIG,)), r"asks for bytearray \(1500000000 bytes\), more than its own 39 bytes"),
        (Forged(bytes, (BIG,)), r"asks for bytes \(1500000000 bytes\)"),
        (Forged(np.ndarray, ((BIG,), "u1")), r"asks for an array \(1500000000 bytes\)"),
        (Forged(RECONSTRUCT, (np.ndarray, (BIG,), b"b")), r"asks for an array \(1500000000 bytes\)"),
        # The shape comes with the state, after the array is made.
        (
            Forged(RECONSTRUCT, (np.ndarray, (0,), b"b"), (1, (BIG,), np.dtype(object), False, [])),
            r"asks for an array of objects \(1500000000 elements\)",
        ),
        (Forged(SCALAR, (np.dtype("U300000000"),)), r"asks for a scalar \(1200000000 bytes\)"),
        # Stated lengths and memo indices, which CPython's unpickler allocates before reading on.
        (b"\x80\x05\x8e" + struct.pack("<Q", BIG) + b".", "opcode 0x8e at byte 2 states 1500000000 bytes, 1 are left"),
        (b"\x80\x02]r" + struct.pack("<I", BIG) + b".", "memo index 1500000000 at byte 3 skips past the 0 entries"),
    ],
    ids=["bytearray", "bytes", "ndarray", "_reconstruct", "array state", "scalar", "bytes8", "memo"],
)
def test_small_pickles_cannot_ask_for_large_allocations(acq_dir, pickled, refusal):
    if not isinstance(pickled, bytes):
        pickled = pickle.dumps(pickled, 2)
    assert len(pickled) < 256
    write_misc(acq_dir, "pedestals_calibration", gzip.compress(pickled))

    def refused():
        with pytest.raises(pickle.UnpicklingError, match=refusal):
            read(acq_dir, "pedestals_calibration")

    assert traced_peak(refused) < 16 << 20
