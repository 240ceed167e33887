"""Acquisition.read_arrays and export_parquet: parsed events as numpy arrays and Parquet rows,
checked against the per-event parsed_event lists and the CSV export."""

import csv
from pathlib import Path

import numpy as np
import pytest

import veskacq
from reader_acquisitions import (
    family_cases,
    tavikv3_event,
    tavikv3_params,
    write_acquisition,
)

pq = pytest.importorskip("pyarrow.parquet")

FAMILIES = family_cases()


def row_as_event(batch, k):
    """Row k of an EventArrays as the parsed event mapping: padded channels become empty
    lists, times ints."""
    read = [labels[0] >= 0 if len(labels) else False for labels in batch.window_labels[k]]

    def lists(array, cast):
        return [[cast(v) for v in array[k, c]] if read[c] else [] for c in range(array.shape[1])]

    return {
        "data": lists(batch.data, float),
        "window_labels": lists(batch.window_labels, int),
        "time": lists(batch.time, int),
        "timing": None if batch.timing is None else lists(batch.timing, int),
    }


@pytest.mark.parametrize("family, params, events", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_arrays_equal_parsed_events(tmp_path, family, params, events):
    acq = veskacq.Acquisition(write_acquisition(tmp_path / family, params, [events[:2], events[2:]]))
    batch = acq.read_arrays()
    assert batch.skipped == []
    assert batch.events.tolist() == [0, 1, 2]
    assert (batch.data.dtype, batch.window_labels.dtype, batch.time.dtype) == (np.float32, np.int32, np.float32)
    assert [row_as_event(batch, k) for k in range(3)] == [acq.parsed_event(i) for i in range(3)]
    # A range, clamped like a slice.
    assert acq.read_arrays(1, 99).events.tolist() == [1, 2]
    assert row_as_event(acq.read_arrays(2, 3), 0) == acq.parsed_event(2)


@pytest.mark.parametrize("family, params, events", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_parquet_equals_parsed_events(tmp_path, family, params, events):
    acq = veskacq.Acquisition(write_acquisition(tmp_path / family, params, [events[:2], [], events[2:]]))
    out = tmp_path / "events.parquet"
    progress = []
    assert veskacq.export_parquet(acq, out, progress=lambda *done: progress.append(done)) == []
    assert progress == [(1, 3), (2, 3), (3, 3)]
    file = pq.ParquetFile(out)
    assert [file.metadata.row_group(g).num_rows for g in range(file.num_row_groups)] == [2, 1]  # per chunk
    rows = file.read().to_pylist()
    assert [(r["event"], r["chunk"]) for r in rows] == [(0, 0), (1, 0), (2, 2)]
    channels = params["channels"]
    for row in rows:
        parsed = acq.parsed_event(row["event"])
        for key in ("data", "window_labels", "time") + (("timing",) if family == "falunv1" else ()):
            assert [row[f"{key}_ch{c}"] for c in range(channels)] == parsed[key], (row["event"], key)
    assert file.schema_arrow.metadata[b"veskacq.metadata"] == Path(acq.path, "metadata.yml").read_bytes()


# Channels 0 and 1 read window 3; pedestals as in the export tests.
SAMPLES = [10, 20, 30, 40]
PEDESTAL_EVENT = tavikv3_event([(0, 3, SAMPLES), (1, 3, SAMPLES)])
PEDESTALS = [[[0.0] * 4] * 3 + [[1.0, 2.0, 3.0, 4.0]], [[0.5] * 4] * 4]


def test_pedestal_corrected_arrays_equal_the_corrected_csv(tmp_path):
    # The second event reads window 5, which the table lacks: its correction fails.
    uncovered = tavikv3_event([(0, 5, SAMPLES)])
    path = write_acquisition(tmp_path / "run7", tavikv3_params(), [[PEDESTAL_EVENT, uncovered, PEDESTAL_EVENT]],
                             misc={"pedestals_calibration": PEDESTALS})  # fmt: skip
    acq = veskacq.Acquisition(path)
    veskacq.export_csv(acq, [0, 2], tmp_path, True)
    with open(tmp_path / "run7 (chunk 0).csv", newline="") as f:
        rows = list(csv.DictReader(f))
    batch = acq.read_arrays(pedestals=True)
    assert batch.events.tolist() == [0, 2]
    assert batch.skipped == [(1, "correction", "the pedestals do not cover the event's windows")]
    for k, evt_num in enumerate(["0", "1"]):
        for c in (0, 1):
            csv_values = [float(r[f"data_ch{c}"]) for r in rows if r["evt_num"] == evt_num]
            assert batch.data[k, c].tolist() == csv_values
    assert batch.data[0, 0].tolist() == [9, 18, 27, 36]
    # The Parquet export corrects the same way and reports the same event.
    assert veskacq.export_parquet(acq, tmp_path / "c.parquet", pedestals=True) == batch.skipped
    table = pq.read_table(tmp_path / "c.parquet")
    assert table.column("data_ch1").to_pylist() == [[9.5, 19.5, 29.5, 39.5]] * 2


@pytest.mark.parametrize("stored", ["absent", None, b"not gzip"])
def test_pedestals_asked_for_but_unusable_raise(tmp_path, stored):
    misc = {} if stored == "absent" else {"pedestals_calibration": stored}
    acq = veskacq.Acquisition(write_acquisition(tmp_path / "a", tavikv3_params(), [[PEDESTAL_EVENT]], misc=misc))
    with pytest.raises(ValueError, match="^Cannot correct pedestals: "):
        acq.read_arrays(pedestals=True)
    assert len(acq.read_arrays()) == 1


TWO_WINDOWS = tavikv3_event([(0, 1, [1, 2, 3, 4]), (1, 1, [5, 6, 7, 8]), (0, 2, [9] * 4), (1, 2, [7] * 4)])
ONE_CHANNEL = tavikv3_event([(0, 1, [1, 2, 3, 4]), (0, 2, [5, 6, 7, 8])])  # same shape, channel 1 not read
ONE_WINDOW = tavikv3_event([(0, 9, [1, 2, 3, 4])])
RAGGED = tavikv3_event([(0, 1, [1] * 4), (1, 1, [2] * 4), (0, 2, [3] * 4)])  # channel 1 reads one window less
BROKEN = b"\x00\x01\x02"  # odd length


def mixed_acquisition(tmp_path):
    events = [TWO_WINDOWS, BROKEN, ONE_WINDOW, ONE_CHANNEL, RAGGED, TWO_WINDOWS]
    return veskacq.Acquisition(write_acquisition(tmp_path / "mixed", tavikv3_params(), [events[:3], events[3:]]))


def test_other_shapes_and_failures_are_reported(tmp_path):
    acq = mixed_acquisition(tmp_path)
    batch = acq.read_arrays()
    assert batch.events.tolist() == [0, 3, 5]
    assert batch.data.shape == (3, 4, 8)
    assert batch.skipped == [
        (1, "parse", "unexpected length of data"),
        (2, "shape", "4 channels x 4 samples x 1 windows, not 4 channels x 8 samples x 2 windows"),
        (4, "shape", "its channels differ in length"),
    ]
    # A channel the event did not read is padded.
    assert np.isnan(batch.data[1, 1]).all() and np.isnan(batch.time[1, 1]).all()
    assert batch.window_labels[1, 1].tolist() == [-1, -1]
    assert row_as_event(batch, 1) == acq.parsed_event(3)

    # An explicit shape picks the other events.
    other = acq.read_arrays(shape=(4, 4, 1))
    assert other.events.tolist() == [2]
    assert [e for e, reason, _ in other.skipped if reason == "shape"] == [0, 3, 4, 5]

    # The Parquet export writes every event whose channels line up, the odd shape included.
    assert veskacq.export_parquet(acq, tmp_path / "m.parquet") == batch.skipped[:1] + batch.skipped[2:]
    rows = pq.read_table(tmp_path / "m.parquet").to_pylist()
    assert [r["event"] for r in rows] == [0, 2, 3, 5]
    assert [rows[1][f"data_ch{c}"] for c in range(4)] == acq.parsed_event(2)["data"]


def test_arrays_share_one_block_without_copies(tmp_path):
    acq = mixed_acquisition(tmp_path)
    batch = acq.read_arrays()
    arrays = [batch.events, batch.data, batch.time, batch.window_labels]
    assert not any(a.flags.owndata for a in arrays)
    starts = [a.__array_interface__["data"][0] for a in arrays]
    # Sections of the one allocation, for every event of the range from the first that fits.
    capacity = 6
    sizes = [capacity * 8, capacity * 4 * 8 * 4, capacity * 4 * 8 * 4]
    for start, following, size in zip(starts, starts[1:], sizes):
        assert 0 <= following - start - size < 64


@pytest.mark.parametrize(
    "arguments, exception, message",
    [
        ((-1,), IndexError, "index out of bounds"),
        ((0, -1), IndexError, "index out of bounds"),
        ((0, None, False), TypeError, None),  # pedestals is keyword-only
        (({"shape": (4, 8)},), TypeError, "argument 'shape'"),
        (({"shape": (4, -8, 2)},), ValueError, "argument 'shape'"),
    ],
)
def test_read_arrays_arguments(tmp_path, arguments, exception, message):
    acq = mixed_acquisition(tmp_path)
    kwargs = arguments[0] if isinstance(arguments[0], dict) else {}
    args = () if kwargs else arguments
    with pytest.raises(exception) as raised:
        acq.read_arrays(*args, **kwargs)
    if message:
        assert message in str(raised.value)


def test_unknown_model_and_empty_ranges(tmp_path):
    acq = veskacq.Acquisition(write_acquisition(tmp_path / "x", {**tavikv3_params(), "model": "nope"}, [[TWO_WINDOWS]]))
    with pytest.raises(Exception, match="^Failed to parse event: data is from an unsupported board model$") as raised:
        acq.read_arrays()
    assert type(raised.value).__name__ == "ParsingError"
    empty = mixed_acquisition(tmp_path).read_arrays(4, 2)
    assert (len(empty), empty.data.shape, empty.skipped) == (0, (0, 0, 0), [])
