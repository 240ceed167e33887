"""Parquet export of parsed events through Apache Arrow (pyarrow), built on read_arrays. Its
dependencies (the extra "parquet") are imported when it runs, not with the package."""

import inspect
import os
from pathlib import Path
from typing import Callable, List, Optional, Tuple, Union

from veskacq._batches import chunks_of, read_batches
from veskacq._extras import require
from veskacq._veskacq import Acquisition

# The most channels a file gets columns for: far above any board's, and low enough that the
# columns' fixed cost stays small whatever an acquisition's metadata claims.
MAX_CHANNELS = 1024


def export_parquet(
    acq: Acquisition,
    path: Union[str, os.PathLike],
    *,
    pedestals: bool = False,
    compression: str = "zstd",
    progress: Optional[Callable[[int, int], None]] = None,
) -> List[Tuple[int, str, str]]:
    """Write the parsed events of `acq` to the Parquet file `path`, one row per event and one
    row group per chunk file (an empty chunk has none).

    Columns: `event` (int64, the event number), `chunk` (int32, its chunk file), then for each
    channel c of the acquisition's `channels`: `data_ch<c>` (list of float32 samples),
    `window_labels_ch<c>` (list of int32 window numbers) and `time_ch<c>` (list of float32 sample
    times), plus `timing_ch<c>` (list of uint32) for falunv1 boards. A channel the event did not
    read holds empty lists, as in parsed_event. The file's key-value metadata holds the
    acquisition's metadata.yml text under "veskacq.metadata".

    pedestals=True subtracts the pedestals calibration as read_arrays does. Returns the events
    that were not written, as (event, reason, detail) like EventArrays.skipped: events that
    cannot be read, parsed or corrected, or whose channels differ in length or outnumber the
    acquisition's `channels`. `progress`, if given, is called with (chunks done, chunk count)
    after each chunk. Raises ValueError, before anything is written, when `channels` is above
    1024. Needs pyarrow (pip install 'veskdaq[parquet]').
    """
    channels = int(acq.params["channels"])
    if not 0 <= channels <= MAX_CHANNELS:
        raise ValueError(f"the acquisition's params.channels is {channels}: a Parquet export "
                         f"has columns for at most {MAX_CHANNELS} channels")
    _, pa, pq = require("export_parquet", "parquet", "numpy", "pyarrow", "pyarrow.parquet")
    from veskacq._parquet_columns import schema_of, table_of

    falunv1 = acq.params.get("model") == "falunv1_mokur2"
    schema = schema_of(channels, falunv1).with_metadata(
        {"veskacq.metadata": Path(acq.path, "metadata.yml").read_bytes()}
    )
    not_written = []
    chunks = chunks_of(acq.path)
    with pq.ParquetWriter(os.fspath(path), schema, compression=compression) as writer:
        for chunk in chunks:
            batches, skipped = read_batches(acq, chunk.start, chunk.stop, pedestals)
            tables = []
            for batch in batches:
                if batch.data.shape[1] > channels:
                    not_written += [(int(e), "shape", f"{batch.data.shape[1]} channels, not {channels}")
                                    for e in batch.events]  # fmt: skip
                elif len(batch):
                    tables.append(table_of(schema, batch, chunk.number, channels))
            not_written += skipped
            if tables:
                table = pa.concat_tables(tables)
                if len(tables) > 1:
                    table = table.sort_by("event")
                writer.write_table(table, row_group_size=len(table))
            if progress is not None:
                progress(chunk.number + 1, len(chunks))
    return sorted(not_written)


# Without the body's indentation, as the stub generator copies the docstring verbatim.
export_parquet.__doc__ = inspect.cleandoc(export_parquet.__doc__)
