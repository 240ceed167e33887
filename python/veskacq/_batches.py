"""Where the chunks of an acquisition start and end, and reading a range of events as array
batches of every shape it holds. Shared by the Parquet export and the Dask reader."""

import os
from typing import Iterator, List, NamedTuple, Tuple

INDEX_ENTRY_SIZE = 8  # u32 offset, u32 length per event


class Chunk(NamedTuple):
    """One chunk file pair of an acquisition and the event numbers it holds."""

    path: str  # the acquisition directory
    number: int  # chunk number, the n of n.bin / n.idx
    start: int  # first event number
    stop: int  # one past the last event number


def chunks_of(path) -> List[Chunk]:
    """The chunks of the acquisition at `path`, from the sizes of their index files alone (no
    event is read). As for the reader, chunks count from 0 and end at the first number whose
    data or index file is missing."""
    path = os.fspath(path)
    found, start = [], 0
    while True:
        number = len(found)
        try:
            os.stat(os.path.join(path, f"{number}.bin"))
            size = os.stat(os.path.join(path, f"{number}.idx")).st_size
        except FileNotFoundError:
            return found
        stop = start + size // INDEX_ENTRY_SIZE
        found.append(Chunk(path, number, start, stop))
        start = stop


Skipped = Tuple[int, str, str]


def read_batches(acq, start, stop, pedestals=False) -> Tuple[List, List[Skipped]]:
    """Events [start, stop) of `acq` as EventArrays: one batch for the shape of the first event
    and, for each event of another shape, a batch of its own. Returns the batches and the events
    that are in none of them (they could not be read, parsed, corrected, or have channels of
    different lengths), in order."""
    main = acq.read_arrays(start, stop, pedestals=pedestals)
    batches, skipped = [main], []
    for event, reason, detail in main.skipped:
        if reason != "shape":
            skipped.append((event, reason, detail))
            continue
        own = acq.read_arrays(event, event + 1, pedestals=pedestals)
        if len(own):
            batches.append(own)
        skipped.extend(own.skipped)
    return batches, skipped


def iter_chunks(acquisitions) -> Iterator[Chunk]:
    for acq in acquisitions:
        yield from chunks_of(getattr(acq, "path", acq))
