"""Sizes an acquisition claims that would exhaust memory: an index entry naming a 4 GiB event
(a sparse file, so it costs no disk) and a metadata.yml claiming 65536 channels. Every read path
runs once in a subprocess under a 3 GiB address-space cap, where trusting such a size shows as
MemoryError or an abort: each path skips the huge event (or refuses it with a clear error) and
goes on with the others, and the Parquet export refuses the claimed width."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import veskacq
from reader_acquisitions import INDEX_ENTRY, tavikv3_event, tavikv3_params, write_acquisition

pytest.importorskip("pyarrow")
pytest.importorskip("dask.dataframe")

# Below the 4 GiB a trusted entry would allocate, above what the paths need. Each thread's malloc
# arena reserves 64 MiB of address space, so the arenas are capped too: otherwise Dask's thread
# pool (one thread per core) alone could reach the cap on a large machine.
ADDRESS_SPACE_CAP = 3 << 30
CAPPED_ENV = {**os.environ, "MALLOC_ARENA_MAX": "2"}
HUGE = (1 << 32) - 1  # the longest event an index entry can name
EVENT = tavikv3_event([(0, 1, [1, 2, 3, 4]), (1, 1, [5, 6, 7, 8])])

# Each path as a Python expression over `acq`, `veskacq`, `vd` (veskacq.dask) and `out` (a
# fresh directory); the subprocess gives back its value, or the exception's type and text.
PATHS = {
    "raw_event": "acq.raw_event(1)",
    "raw_event_after": "acq.raw_event(2)['rawdata'] == EVENT",
    "iteration": "sum(1 for _ in acq)",
    "export_csv": "veskacq.export_csv(acq, range(4), out, False) or csv_events(out)",
    "read_arrays": "(acq.read_arrays().events.tolist(), acq.read_arrays().skipped)",
    "export_parquet": "(veskacq.export_parquet(acq, out / 'x.parquet'), parquet_events(out / 'x.parquet'))",
    "dask_read_arrays": "(vd.read_arrays([acq]).events.compute().tolist(), vd.read_arrays([acq]).skipped.compute())",
    "dask_summary": "summary_rows(vd.summary([acq]).compute())",
}

SCRIPT = textwrap.dedent("""
    import csv, json, resource, sys, tempfile, warnings
    from pathlib import Path
    resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))
    import pyarrow.parquet as pq
    import veskacq, veskacq.dask as vd

    EVENT = bytes.fromhex("{event}")

    def csv_events(out):
        numbers = set()
        for path in out.iterdir():
            with open(path, newline="") as file:
                numbers |= {{row["evt_num"] for row in csv.DictReader(file)}}
        return len(numbers)

    def parquet_events(path):
        return pq.read_table(path, columns=["event"]).column("event").to_pylist()

    def summary_rows(frame):
        return sorted(frame[frame.channel < 0][["event", "skipped"]].values.tolist())

    acq = veskacq.Acquisition(sys.argv[1])
    results = {{}}
    for name, expression in json.loads(sys.argv[2]).items():
        with tempfile.TemporaryDirectory() as out, warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                value = eval(expression, globals(), {{"acq": acq, "out": Path(out)}})
                results[name] = {{"value": repr(value)}}
            except Exception as error:
                results[name] = {{"error": type(error).__name__, "text": str(error)}}
            results[name]["warnings"] = [str(w.message) for w in caught]
    print(json.dumps(results))
""")


def run_capped(path, paths):
    script = SCRIPT.format(cap=ADDRESS_SPACE_CAP, event=EVENT.hex())
    done = subprocess.run([sys.executable, "-c", script, str(path), json.dumps(paths)],
                          capture_output=True, text=True, timeout=240)  # fmt: skip
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def huge_event_results(tmp_path_factory):
    """Events 0, 2, 3 are good; event 1's entry names 4 GiB - 1 bytes of a sparse data file."""
    path = write_acquisition(tmp_path_factory.mktemp("huge") / "run1", tavikv3_params(channels=2),
                             [[EVENT, EVENT, EVENT]])  # fmt: skip
    data, index = path / "0.bin", path / "0.idx"
    end = data.stat().st_size
    entries = [INDEX_ENTRY.unpack_from(index.read_bytes(), k) for k in range(0, 24, 8)]
    entries.insert(1, (end, HUGE))
    index.write_bytes(b"".join(INDEX_ENTRY.pack(*entry) for entry in entries))
    with open(data, "r+b") as file:
        file.truncate(end + HUGE)
    return run_capped(path, PATHS)


SIZE = f"names an event of {HUGE} bytes, longer than the {512 << 20} bytes a reader takes"
READ_SKIP = f"'read', 'corrupt chunk: chunk 0: index entry 1 {SIZE}')"

EXPECTED = {
    "raw_event": {"error": "CorruptAcquisitionError", "text": f"Corrupt acquisition: chunk 0: index entry 1 {SIZE}"},
    "raw_event_after": {"value": "True"},
    # Iteration stops at the first event it cannot read, saying why.
    "iteration": {"value": "1", "warnings": [f"iteration stopped at event 1: Corrupt acquisition: chunk 0: index entry 1 {SIZE}"]},
    "export_csv": {"value": "3"},  # events the export leaves out are not written
    "read_arrays": {"value": f"([0, 2, 3], [(1, {READ_SKIP}])"},
    "export_parquet": {"value": f"([(1, {READ_SKIP}], [0, 2, 3])"},
    "dask_read_arrays": {"value": f"([0, 2, 3], [(0, 1, {READ_SKIP}])"},
    "dask_summary": {"value": f"[[1, 'read: corrupt chunk: chunk 0: index entry 1 {SIZE}']]"},
}


@pytest.mark.parametrize("path", PATHS)
def test_an_event_beyond_the_readers_bound_is_skipped_on_every_path(huge_event_results, path):
    assert huge_event_results[path] == {"warnings": [], **EXPECTED[path]}


def test_parquet_refuses_a_claimed_width_and_reads_clamp_their_bounds(tmp_path):
    path = write_acquisition(tmp_path / "wide", tavikv3_params(channels=65536), [[EVENT] * 5])
    results = run_capped(path, {
        "export_parquet": "veskacq.export_parquet(acq, out / 'x.parquet')",
        "read_arrays": "acq.read_arrays(0, 2**63).events.tolist()",
    })  # fmt: skip
    refusal = "the acquisition's params.channels is 65536: a Parquet export has columns for at most 1024 channels"
    assert results["export_parquet"] == {"error": "ValueError", "text": refusal, "warnings": []}
    assert results["read_arrays"] == {"value": "[0, 1, 2, 3, 4]", "warnings": []}
    # Refused before the file is opened.
    with pytest.raises(ValueError):
        veskacq.export_parquet(veskacq.Acquisition(path), tmp_path / "x.parquet")
    assert not (tmp_path / "x.parquet").exists()


@pytest.mark.parametrize(
    "start, stop, events",
    [(0, 2**63, [0, 1, 2]), (1, 2**64 + 5, [1, 2]), (2**70, None, []), (2**70, 2**80, []), (True, 2, [1])],
)
def test_read_arrays_clamps_bounds_of_any_size_like_a_slice(tmp_path, start, stop, events):
    acq = veskacq.Acquisition(write_acquisition(tmp_path / "run", tavikv3_params(channels=2), [[EVENT] * 3]))
    assert acq.read_arrays(start, stop).events.tolist() == events
    assert events == list(range(3))[start:stop]


@pytest.mark.parametrize("start, stop", [(-1, None), (0, -(2**70)), (-(2**70), 3)])
def test_read_arrays_refuses_negative_bounds_of_any_size(tmp_path, start, stop):
    acq = veskacq.Acquisition(write_acquisition(tmp_path / "run", tavikv3_params(channels=2), [[EVENT]]))
    with pytest.raises(IndexError, match="^index out of bounds$"):
        acq.read_arrays(start, stop)
