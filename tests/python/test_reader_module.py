"""What veskacq shows to Python: its attributes, docstrings, text signatures and type stubs."""

import ast
import inspect
import pickle
import types
from pathlib import Path

import pytest

import veskacq

A = veskacq.Acquisition


ERRORS = ["CorruptAcquisitionError", "ExportError", "FullChunkError", "MetadataError", "ParsingError"]
PUBLIC = sorted(["Acquisition", "EventArrays", "export_csv", "export_parquet", "is_acquisition", "list_acquisitions",
                 "Problem", "VerifyReport", "verify", "Run", "open_run", "KINDS", "__version__", *ERRORS])
CONSTANTS = ["KINDS", "__version__"]  # values, not classes or functions


def test_module_attributes():
    # Submodules (veskacq.dask once imported) are not attributes of the reader itself.
    public = sorted(
        name for name in dir(veskacq)
        if (not name.startswith("_") or name == "__version__") and not isinstance(getattr(veskacq, name), types.ModuleType)
    )
    assert public == PUBLIC
    assert veskacq.__doc__ == "Registers the Python bindings of the acquisition reader."
    # The names are the package's own, wherever they are implemented; the exceptions show
    # themselves as acquisition.<Name>.
    for name in PUBLIC:
        if name not in CONSTANTS:
            assert getattr(veskacq, name).__module__ == ("acquisition" if name in ERRORS else "veskacq"), name
    assert pickle.loads(pickle.dumps(veskacq.Acquisition)) is veskacq.Acquisition


@pytest.mark.parametrize(
    "function, text_signature, doc",
    [
        (A.raw_event, "($self, index)", "Fetch a raw event as `bytes`."),
        (A.parsed_event, "($self, index)", "Fetch a parsed event. Requires `veskdaq` to be installed."),
        (veskacq.is_acquisition, "(path)", "Check if a folder is a valid acquisition."),
        (veskacq.list_acquisitions, "(root_dir)", "List all acquisitions in a directory."),
        (veskacq.export_csv, "(acq, indices, out_dir, pedestals_correction)", None),
    ],
)
def test_functions(function, text_signature, doc):
    assert function.__text_signature__ == text_signature
    assert function.__doc__ == doc
    assert list(inspect.signature(function).parameters)[-1] in text_signature


@pytest.mark.parametrize(
    "name, doc",
    [
        ("is_valid", "Check if the folder is a valid acquisition."),
        ("path", "Get the path to the acquisition directory."),
        ("name", "Get the name of the acquisition."),
        ("chunk_count", "Get the number of chunks in the acquisition"),
        ("metadata", "Read the metadata from the acquisition."),
        ("params", "Get acquisition params."),
        ("readout_metadata", "Read the readout metadata from the acquisition."),
        ("pedestals_calibration", "Read pedestals calibration from the acquisition."),
        ("adc_to_mv_calibration", "Read ADC to mV calibration from the acquisition."),
        ("timing_calibration", "Read timing calibration from the acquisition."),
    ],
)
def test_read_only_properties(name, doc):
    prop = inspect.getattr_static(A, name)
    assert isinstance(prop, property)
    assert prop.__doc__ == doc
    assert prop.fset is None


def stub():
    path = Path(veskacq.__file__).with_name("__init__.pyi")
    return ast.parse(path.read_text())


def test_stub_describes_the_module():
    tree = stub()
    top = {node.name: node for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    assert sorted(top) == [name for name in PUBLIC if name not in CONSTANTS]
    for name in CONSTANTS:
        assert any(isinstance(node, ast.AnnAssign) and node.target.id == name for node in tree.body), name
    for name in ERRORS:
        assert [ast.unparse(base) for base in top[name].bases] == [getattr(veskacq, name).__base__.__name__]
    members = {node.name for node in top["Acquisition"].body if isinstance(node, ast.FunctionDef)}
    assert {"__init__", "__len__", "__getitem__", "__iter__", "raw_event", "parsed_event", "read_arrays"} <= members
    # Every argument and result is typed, and docstrings match the module's.
    for node in ast.walk(tree):
        if isinstance(node, ast.FunctionDef):
            assert node.returns is not None, node.name
            arguments = node.args.posonlyargs + node.args.args
            assert all(a.annotation is not None for a in arguments if a.arg != "self"), node.name
    for name in ("is_acquisition", "list_acquisitions", "export_parquet"):
        assert ast.get_docstring(top[name]) == inspect.cleandoc(getattr(veskacq, name).__doc__)
    for node in top["Acquisition"].body:
        if isinstance(node, ast.FunctionDef) and ast.get_docstring(node):
            doc = inspect.getattr_static(A, node.name).__doc__
            if doc.startswith(f"{node.name}(self"):  # a nanobind method shows its signature first
                doc = doc.split("\n\n", 1)[1]
            assert ast.get_docstring(node) == doc, node.name
