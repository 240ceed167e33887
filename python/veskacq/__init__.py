"""Registers the Python bindings of the acquisition reader."""

# The reader itself is the extension module; this package adds what is written in Python on
# top of it: the Parquet export and, in veskacq.dask, the reader for Dask clusters. Importing it
# needs none of the optional dependencies: each is imported where it is used.
from veskacq._veskacq import (
    Acquisition,
    CorruptAcquisitionError,
    EventArrays,
    ExportError,
    FullChunkError,
    MetadataError,
    ParsingError,
    __version__,
    export_csv,
    is_acquisition,
    list_acquisitions,
)
from veskacq._parquet import export_parquet
from veskacq._verify import KINDS, Problem, VerifyReport, verify
from veskacq._run import Run, open_run

for _name in ("export_parquet", "verify", "Problem", "VerifyReport", "Run", "open_run"):
    globals()[_name].__module__ = __name__
__all__ = [
    "Acquisition",
    "CorruptAcquisitionError",
    "EventArrays",
    "ExportError",
    "FullChunkError",
    "KINDS",
    "MetadataError",
    "ParsingError",
    "Problem",
    "Run",
    "VerifyReport",
    "export_csv",
    "export_parquet",
    "is_acquisition",
    "list_acquisitions",
    "open_run",
    "verify",
]
