"""Dask collections over one or many acquisitions, one partition per chunk file.

Building a collection only lists the chunk files and takes their index sizes; no event is read
on the client. When the collection is computed, each chunk is read and parsed by one task, on
whichever worker runs it: with the acquisitions on a file system the workers share, a
`dask.distributed` cluster of several machines reads every chunk where the files are.

    import veskacq.dask
    arrays = veskacq.dask.read_arrays(["run1", "run2"], pedestals=True)
    mean_waveform = arrays.data.mean(axis=0).compute()   # [channel, sample]
    summary = veskacq.dask.summary(["run1", "run2"])     # a dask.dataframe

Needs Dask (pip install 'veskdaq[dask]').
"""

import os
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple

from veskacq._extras import require

np, dask, da = require("veskacq.dask", "dask", "numpy", "dask", "dask.array")

from veskacq._batches import Chunk, chunks_of, read_batches

__all__ = ["Chunk", "Arrays", "chunks", "read_chunk", "read_arrays", "summary"]


def _paths(acquisitions) -> List[str]:
    """Paths of a path, an Acquisition, or an iterable of them."""
    if isinstance(acquisitions, (str, bytes, os.PathLike)) or hasattr(acquisitions, "read_arrays"):
        acquisitions = [acquisitions]
    return [os.fsdecode(getattr(a, "path", a)) for a in acquisitions]


def chunks(acquisitions) -> List[Chunk]:
    """The chunks that hold events, over all acquisitions in order, from file sizes only."""
    return [chunk for _, chunk in _numbered_chunks(_paths(acquisitions))]


def _numbered_chunks(paths) -> List[Tuple[int, Chunk]]:
    """(position of the acquisition in `paths`, chunk) for every chunk that holds events."""
    return [(i, c) for i, path in enumerate(paths) for c in chunks_of(path) if c.stop > c.start]


def read_chunk(chunk: Chunk, pedestals: bool = False, shape: Optional[Tuple[int, int, int]] = None) -> dict:
    """Reads one chunk as read_arrays does, on the worker that runs it. Returns plain values:
    "events", "data", "window_labels", "time" as numpy arrays and "skipped" as a list."""
    import veskacq

    batch = veskacq.Acquisition(chunk.path).read_arrays(chunk.start, chunk.stop, pedestals=pedestals, shape=shape)
    return {
        "events": batch.events,
        "data": batch.data,
        "window_labels": batch.window_labels,
        "time": batch.time,
        "skipped": batch.skipped,
    }


class Arrays(NamedTuple):
    """Lazy arrays over every event of the acquisitions, one block per chunk along the event
    axis. `acquisition` gives each event's position in `paths`; `skipped` computes to the
    events left out, as (acquisition, event, reason, detail)."""

    paths: List[str]
    events: Any  # dask.array int64 [event]
    acquisition: Any  # dask.array int32 [event]
    data: Any  # dask.array float32 [event, channel, sample]
    window_labels: Any  # dask.array int32 [event, channel, window]
    time: Any  # dask.array float32 [event, channel, sample]
    skipped: Any  # dask.delayed list


def read_arrays(acquisitions, *, pedestals: bool = False, shape: Optional[Tuple[int, int, int]] = None) -> Arrays:
    """Dask arrays of the parsed events of `acquisitions` (paths or Acquisition objects), one
    task per chunk that reads and parses it with Acquisition.read_arrays.

    The number of events in a block is known once it is read, and so are the channel, sample
    and window lengths unless `shape` gives them as (channels, samples, windows); every chunk
    keeps the events of that shape (by default each chunk takes its first event's shape, which
    must then agree between chunks). Events left out are listed by `skipped`."""
    paths = _paths(acquisitions)
    parts = _numbered_chunks(paths)
    reads = [
        dask.delayed(read_chunk, pure=True)(
            chunk, pedestals, shape, dask_key_name=f"veskacq-read-{dask.base.tokenize(chunk, pedestals, shape)}"
        )
        for _, chunk in parts
    ]
    channels, samples, windows = shape if shape is not None else (np.nan,) * 3

    def stacked(field, dtype, lengths):
        blocks = [da.from_delayed(read[field], shape=(np.nan, *lengths), dtype=dtype) for read in reads]
        if not blocks:
            return da.empty((0, *(0 if np.isnan(n) else n for n in lengths)), dtype=dtype)
        return da.concatenate(blocks, axis=0, allow_unknown_chunksizes=True)

    acquisition = [
        da.from_delayed(dask.delayed(_owner_array, pure=True)(read["events"], i), shape=(np.nan,), dtype=np.int32)
        for (i, _), read in zip(parts, reads)
    ]
    skipped = dask.delayed(_all_skipped, pure=True)([i for i, _ in parts], [read["skipped"] for read in reads])
    return Arrays(
        paths=paths,
        events=stacked("events", np.int64, ()),
        acquisition=da.concatenate(acquisition) if acquisition else da.empty((0,), dtype=np.int32),
        data=stacked("data", np.float32, (channels, samples)),
        window_labels=stacked("window_labels", np.int32, (channels, windows)),
        time=stacked("time", np.float32, (channels, samples)),
        skipped=skipped,
    )


def _owner_array(events, owner):
    return np.full(len(events), owner, dtype=np.int32)


def _all_skipped(owners, lists):
    return [(owner, *entry) for owner, entries in zip(owners, lists) for entry in entries]


SUMMARY_COLUMNS = {
    "acquisition": np.int32,  # position in the list of acquisitions
    "chunk": np.int32,
    "event": np.int64,
    "channel": np.int32,  # -1 on the row of a skipped event
    "windows": np.int32,  # windows the channel read
    "mean": np.float32,
    "min": np.float32,
    "max": np.float32,
    "peak_time": np.float32,  # time of the channel's largest sample
    "skipped": object,  # None, or why the event is not summarised
}


def summary(acquisitions, *, pedestals: bool = False):
    """A dask.dataframe with one row per event and channel that read windows (`mean`, `min`,
    `max` and the time of the largest sample), and one row with channel -1 and the reason in
    `skipped` for each event that could not be read, parsed or corrected. Events of every shape
    are summarised. One partition per chunk, read and parsed when computed."""
    (dd,) = require("veskacq.dask.summary", "dask", "dask.dataframe")

    paths = _paths(acquisitions)
    parts = _numbered_chunks(paths)
    meta = _summary_frame([])
    if not parts:
        return dd.from_pandas(meta, npartitions=1)
    owners, chunk_list = zip(*parts)
    return dd.from_map(_summary_partition, list(owners), list(chunk_list), args=(pedestals,), meta=meta,
                       label="veskacq-summary", enforce_metadata=False)  # fmt: skip


def _summary_partition(owner: int, chunk: Chunk, pedestals: bool):
    import veskacq

    batches, skipped = read_batches(veskacq.Acquisition(chunk.path), chunk.start, chunk.stop, pedestals)
    rows = []
    for batch in batches:
        n, channels, samples = batch.data.shape
        if not n or not channels or not samples:
            continue
        read = batch.window_labels[:, :, 0] >= 0 if batch.window_labels.shape[2] else np.zeros((n, channels), bool)
        event_index, channel = np.nonzero(read)
        values = batch.data[event_index, channel]
        peak = values.argmax(axis=1)
        rows.append({
            "event": batch.events[event_index],
            "channel": channel,
            "windows": np.full(len(channel), batch.window_labels.shape[2]),
            "mean": values.mean(axis=1, dtype=np.float64),
            "min": values.min(axis=1),
            "max": values.max(axis=1),
            "peak_time": batch.time[event_index, channel, peak],
            "skipped": [None] * len(channel),
        })  # fmt: skip
    for event, reason, detail in skipped:
        rows.append({"event": [event], "channel": [-1], "windows": [0], "mean": [np.nan], "min": [np.nan],
                     "max": [np.nan], "peak_time": [np.nan], "skipped": [f"{reason}: {detail}"]})  # fmt: skip
    frame = _summary_frame(rows, owner, chunk.number)
    return frame.sort_values(["event", "channel"], ignore_index=True)


def _summary_frame(rows: Sequence[dict], owner: int = 0, chunk: int = 0):
    (pd,) = require("veskacq.dask.summary", "dask", "pandas")

    columns = {}
    for name, dtype in SUMMARY_COLUMNS.items():
        if name == "acquisition":
            values = np.full(sum(len(r["event"]) for r in rows), owner)
        elif name == "chunk":
            values = np.full(sum(len(r["event"]) for r in rows), chunk)
        else:
            values = np.concatenate([np.asarray(r[name], dtype=dtype) for r in rows]) if rows else []
        columns[name] = pd.Series(values, dtype=dtype)
    return pd.DataFrame(columns)
