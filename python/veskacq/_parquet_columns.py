"""The columns of the Parquet export: one row per event, list columns per channel."""

import numpy as np
import pyarrow as pa


def schema_of(channels, falunv1):
    """The file's columns for an acquisition of `channels` channels."""
    fields = [pa.field("event", pa.int64()), pa.field("chunk", pa.int32())]
    for c in range(channels):
        fields += [
            pa.field(f"data_ch{c}", pa.list_(pa.float32())),
            pa.field(f"window_labels_ch{c}", pa.list_(pa.int32())),
            pa.field(f"time_ch{c}", pa.list_(pa.float32())),
        ]
        if falunv1:
            fields.append(pa.field(f"timing_ch{c}", pa.list_(pa.uint32())))
    return pa.schema(fields)


def _lists(values, read, per_event):
    """A list column of one channel: values [event, n] where `read`, empty lists elsewhere."""
    offsets = np.zeros(len(read) + 1, dtype=np.int32)
    np.cumsum(read * per_event, out=offsets[1:])
    flat = values[read].reshape(-1) if not read.all() else values.reshape(-1)
    return pa.ListArray.from_arrays(pa.array(offsets), pa.array(flat))


def table_of(schema, batch, chunk, channels):
    """The rows of one EventArrays, with `channels` channels (the batch may have fewer)."""
    n, present, samples = batch.data.shape
    windows = batch.window_labels.shape[2]
    columns = [pa.array(batch.events), pa.array(np.full(n, chunk, dtype=np.int32))]
    fields = (("data", batch.data, samples), ("window_labels", batch.window_labels, windows),
              ("time", batch.time, samples), ("timing", batch.timing, windows))  # fmt: skip
    for c in range(channels):
        # Padded channels (window label -1) were not read: empty lists.
        read = batch.window_labels[:, c, 0] >= 0 if c < present and windows else np.zeros(n, dtype=bool)
        for name, values, per_event in fields:
            if values is None:
                continue
            if c < present:
                columns.append(_lists(np.ascontiguousarray(values[:, c, :]), read, per_event))
            else:
                # Empty lists built from arrays, not one Python list per event.
                empty = np.zeros(0, dtype=values.dtype)
                columns.append(_lists(empty.reshape(n, 0), np.zeros(n, dtype=bool), 0))
    return pa.Table.from_arrays(columns, schema=schema)
