"""The package as users meet it: optional dependencies, type information, the console scripts."""

import argparse
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import veskdaq_rs
from reader_acquisitions import tavikv3_event, tavikv3_params, write_acquisition
from veskdaq_tools import demo, server_cli, sim

EXTRAS = ["numpy", "pyarrow", "pandas", "dask", "requests", "matplotlib"]


def run_without(modules, code, *args):
    """Runs `code` in a fresh interpreter in which importing any of `modules` fails, as it does
    where they are not installed."""
    blocker = f"import sys\nfor name in {modules!r}:\n    sys.modules[name] = None\n"
    return subprocess.run([sys.executable, "-c", blocker + textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=60)


@pytest.fixture
def acquisition(tmp_path):
    return write_acquisition(tmp_path / "run", tavikv3_params(), [[tavikv3_event([(0, 1, [10, 20, 30, 40])])]])


def test_both_modules_and_the_reader_work_with_the_base_dependencies_only(acquisition):
    result = run_without(EXTRAS, """
        import veskacq, veskdaq_rs, veskdaq_tools.server_cli, veskdaq_tools.sim
        acq = veskacq.Acquisition(sys.argv[1])
        print(len(acq), len(acq[0]["data"]), veskacq.__version__ == veskdaq_rs.__version__)
    """, acquisition)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["1", "4", "True"]


@pytest.mark.parametrize(
    "missing, code, extra",
    [
        (["numpy"], "veskacq.Acquisition(sys.argv[1]).read_arrays()", "arrays"),
        (["pyarrow"], "veskacq.export_parquet(veskacq.Acquisition(sys.argv[1]), sys.argv[2])", "parquet"),
        (["dask"], "import veskacq.dask", "dask"),
        (["numpy"], "import veskacq.dask", "dask"),
        (["requests"], "import veskdaq_tools.demo", "demo"),
        (["matplotlib"], "import veskdaq_tools.demo", "demo"),
    ],
)
def test_a_missing_optional_dependency_names_its_extra(acquisition, tmp_path, missing, code, extra):
    result = run_without(missing, f"""
        import veskacq
        try:
            {code}
        except ImportError as error:
            print(type(error).__name__, error)
    """, acquisition, tmp_path / "out.parquet")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().startswith("ImportError ")
    assert missing[0] in result.stdout
    assert result.stdout.strip().endswith(f"pip install 'veskdaq[{extra}]'")


TYPED_SCRIPT = """
    import veskacq
    import veskdaq_rs

    version: str = veskdaq_rs.__version__ + veskacq.__version__
    server = veskdaq_rs.Server(("127.0.0.1", 8080), "out", max_body_size=1 << 20)
    running: bool = server.is_running()
    host, port = server.address
    acq = veskacq.Acquisition("run")
    count: int = len(acq) + acq.chunk_count + port
    raw: bytes = acq.raw_event(0)["rawdata"]
    try:
        events = acq[0:2]
    except (veskacq.MetadataError, veskacq.ParsingError, veskacq.CorruptAcquisitionError) as error:
        message: str = str(error) + host
    veskacq.export_csv(acq, [0, 1], "csv", pedestals_correction=False)
"""

# Each line is a type error that mypy can only see with the modules' own types.
MISTYPED_SCRIPT = """
    import veskacq
    import veskdaq_rs

    server = veskdaq_rs.Server(("127.0.0.1", "8080"), "out")
    running: str = server.is_running()
    missing = veskacq.Acquisition("run").no_such_property
    veskacq.export_csv(veskacq.Acquisition("run"), "01", "csv", pedestals_correction=False)
    error: veskacq.ExportError = veskacq.MetadataError()
    version: int = veskdaq_rs.__version__
"""


@pytest.mark.parametrize("script, errors", [(TYPED_SCRIPT, 0), (MISTYPED_SCRIPT, 6)])
def test_mypy_strict_finds_the_types_of_both_modules(tmp_path, script, errors):
    path = tmp_path / "client.py"
    path.write_text(textwrap.dedent(script))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         str(path)], capture_output=True, text=True, timeout=240, cwd=tmp_path)
    # 0 without errors, 1 with: anything else (mypy missing, crashed) is no verdict.
    assert result.returncode == (1 if errors else 0), result.stdout + result.stderr
    reported = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert "missing library stubs" not in result.stdout and "import-untyped" not in result.stdout
    assert len(reported) == errors, result.stdout


def parser_of(tool, monkeypatch):
    """The argument parser a console script's _parse_args builds."""
    built = []

    def capture(self, args=None, namespace=None):
        built.append(self)
        raise SystemExit(0)

    monkeypatch.setattr(argparse.ArgumentParser, "parse_args", capture)
    with pytest.raises(SystemExit):
        tool._parse_args([])
    return built[0]


@pytest.mark.parametrize("tool, script", [(server_cli, "veskdaq-server"), (sim, "veskdaq-sim"), (demo, "veskdaq-demo")])
def test_console_scripts_show_their_version_and_every_default(tool, script, monkeypatch):
    installed = Path(sys.executable).parent / script
    result = subprocess.run([str(installed), "--version"], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, f"{script} {veskdaq_rs.__version__}\n")

    parser = parser_of(tool, monkeypatch)
    shown = " ".join(parser.format_help().split())
    with_defaults = [a for a in parser._actions if a.default not in (None, False, argparse.SUPPRESS)]
    assert with_defaults
    for action in with_defaults:
        assert f"(default: {action.default})" in shown, action.option_strings
