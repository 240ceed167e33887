"""export_csv: events of an acquisition to CSV files, with or without pedestal correction."""

import csv
import gzip
import pickle
import sys
import threading
import warnings

import pytest

import veskacq
from reader_acquisitions import gzip_bomb, tavikv3_event, tavikv3_params, write_acquisition

SAMPLES = [10, 20, 30, 40]
EVENT = tavikv3_event([(0, 3, SAMPLES), (1, 3, SAMPLES)])
# [channel][window][sample]: channel 0 window 3 subtracts 1, 2, 3, 4; channel 1 subtracts 0.5.
PEDESTALS = [[[0.0] * 4] * 3 + [[1.0, 2.0, 3.0, 4.0]], [[0.5] * 4] * 4]


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


def export(tmp_path, pedestals, correction, numbers=(0, 1)):
    misc = {} if pedestals == "absent" else {"pedestals_calibration": pedestals}
    acq = veskacq.Acquisition(write_acquisition(tmp_path / "run7", tavikv3_params(), [[EVENT] * 2], misc=misc))
    out = tmp_path / "out"
    out.mkdir()
    assert veskacq.export_csv(acq, list(numbers), out, correction) is None
    return out


def data_columns(rows):
    header = rows[0]
    return [[row[header.index(f"data_ch{c}")] for row in rows[1:]] for c in (0, 1)]


UNCORRECTED = [["10", "20", "30", "40"] * 2] * 2
CORRECTED = [["9", "18", "27", "36"] * 2, ["9.5", "19.5", "29.5", "39.5"] * 2]


@pytest.mark.parametrize(
    "pedestals, correction, expected",
    [
        (PEDESTALS, True, CORRECTED),
        (PEDESTALS, False, UNCORRECTED),
        ("absent", True, UNCORRECTED),
        (None, True, UNCORRECTED),  # a stored None means no pedestals
    ],
)
def test_export(tmp_path, pedestals, correction, expected):
    out = export(tmp_path, pedestals, correction)
    assert [p.name for p in out.iterdir()] == ["run7 (chunk 0).csv"]
    rows = read_rows(out / "run7 (chunk 0).csv")
    assert rows[0] == [
        "acq_num", "evt_num",
        "windnum_ch0", "data_ch0", "time_ch0",
        "windnum_ch1", "data_ch1", "time_ch1",
    ]  # fmt: skip
    assert [row[1] for row in rows[1:]] == ["0"] * 4 + ["1"] * 4
    assert data_columns(rows) == expected


DECODE = "cannot decode the pedestals calibration: "


@pytest.mark.parametrize(
    "stored, reason",
    [
        (b"not gzip", DECODE + "invalid gzip data (incorrect header check)"),
        (gzip.compress(b"\x80\x04garbage"), DECODE + "invalid pickle data (missing memo entry at byte 2)"),
        (gzip.compress(pickle.dumps(3.5)), DECODE + "unexpected pedestals layout (neither None nor a list)"),
        (gzip_bomb, DECODE + "invalid gzip data (larger than allowed once decompressed)"),
        (
            "directory",
            "cannot read the pedestals calibration: cannot access some portion of the acquisition "
            "(Is a directory (os error 21))",
        ),
    ],
    ids=["not gzip", "not a pickle", "not a table", "gzip bomb", "unreadable"],
)
def test_unusable_pedestals_export_uncorrected_with_a_warning(tmp_path, stored, reason):
    """Pedestals that are there but cannot be used leave the values uncorrected, as absent ones
    do, but not silently."""
    path = write_acquisition(tmp_path / "run7", tavikv3_params(), [[EVENT] * 2])
    if stored == "directory":
        (path / "pedestals_calibration").mkdir()
    else:
        (path / "pedestals_calibration").write_bytes(stored() if callable(stored) else stored)
    out = tmp_path / "out"
    out.mkdir()
    with pytest.warns(RuntimeWarning) as warned:
        veskacq.export_csv(veskacq.Acquisition(path), [0, 1], out, True)
    assert [str(w.message) for w in warned] == ["export_csv exports without pedestal correction: " + reason]
    assert data_columns(read_rows(out / "run7 (chunk 0).csv")) == UNCORRECTED

    # Warned before anything is written: a filter that makes it an error stops the export.
    (out / "run7 (chunk 0).csv").unlink()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="^export_csv exports without pedestal correction: "):
            veskacq.export_csv(veskacq.Acquisition(path), [0, 1], out, True)
    assert list(out.iterdir()) == []


def test_export_writes_files_of_1000_events(tmp_path):
    out = export(tmp_path, "absent", False, numbers=[0, 1] * 1000 + [1])
    names = sorted(p.name for p in out.iterdir())
    assert names == [f"run7 (chunk {k}).csv" for k in range(3)]
    assert len(read_rows(out / "run7 (chunk 2).csv")) == 1 + 4
    assert veskacq.export_csv(veskacq.Acquisition(tmp_path / "run7"), (), out, True) is None


def test_export_errors(tmp_path):
    path = write_acquisition(tmp_path / "a", tavikv3_params(), [[EVENT]])
    acq = veskacq.Acquisition(path)
    with pytest.raises(Exception) as raised:
        veskacq.export_csv(acq, [0], tmp_path / "missing", False)
    assert type(raised.value).__name__ == "ExportError"
    assert type(raised.value).__module__ == "acquisition"
    assert str(raised.value) == "Could not export: invalid path"

    (path / "metadata.yml").write_text("params: {}\n")
    with pytest.raises(Exception) as raised:
        veskacq.export_csv(acq, [0], tmp_path, False)
    assert type(raised.value).__name__ == "MetadataError"
    assert str(raised.value) == "Could not process metadata: failed to serialized"


@pytest.mark.parametrize(
    "arguments, name",
    [
        (("not an acquisition", [0], ".", False), "acq"),
        ((None, [0], ".", False), "acq"),
        (("ACQ", "01", ".", False), "indices"),
        (("ACQ", [0, -1], ".", False), "indices"),
        (("ACQ", [0.0], ".", False), "indices"),
        (("ACQ", 5, ".", False), "indices"),
        (("ACQ", [0], 5, False), "out_dir"),
        (("ACQ", [0], ".", 1), "pedestals_correction"),
    ],
)
def test_export_arguments(tmp_path, arguments, name):
    acq = veskacq.Acquisition(write_acquisition(tmp_path / "a", tavikv3_params(), [[EVENT]]))
    arguments = [acq if a == "ACQ" else a for a in arguments]
    with pytest.raises((TypeError, OverflowError), match=f"^argument '{name}': "):
        veskacq.export_csv(*arguments)


def test_export_lets_other_threads_run(tmp_path):
    """While one thread exports, another thread gets the interpreter."""
    acq = veskacq.Acquisition(write_acquisition(tmp_path / "a", tavikv3_params(), [[EVENT] * 2000]))
    exporting = False
    started = threading.Event()
    seen_while_exporting = []

    def watch():
        started.wait()
        seen_while_exporting.append(exporting)

    def run_export():
        nonlocal exporting
        exporting = True
        started.set()
        veskacq.export_csv(acq, range(2000), tmp_path, False)
        exporting = False

    # With a long switch interval the watcher only runs when the exporter lets go of the
    # interpreter by itself.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100)
    try:
        threads = [threading.Thread(target=watch), threading.Thread(target=run_export)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert seen_while_exporting == [True]
