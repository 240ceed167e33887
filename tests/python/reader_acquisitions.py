"""Builds small acquisitions on disk for the reader tests: metadata.yml, chunk files and
auxiliary files, written byte by byte as the acquisition server stores them."""

import gzip
import pickle
import struct
from pathlib import Path

import yaml

INDEX_ENTRY = struct.Struct("<II")  # offset, length


def write_acquisition(path, params, chunks=(), registers=None, misc=None):
    """Creates the acquisition directory `path`. `chunks` is a list of chunks, each a list of
    raw events (bytes); `misc` maps auxiliary file names to Python objects, stored gzipped and
    pickled (or to bytes, stored as they are)."""
    path = Path(path)
    path.mkdir()
    text = yaml.safe_dump({"params": params, "registers": registers or {}}, sort_keys=False)
    (path / "metadata.yml").write_text(text)
    for number, events in enumerate(chunks):
        write_chunk(path, number, text.encode(), events)
    for name, value in (misc or {}).items():
        write_misc(path, name, value)
    return path


def write_chunk(path, number, metadata, events):
    data = bytearray(struct.pack("<II", 1, len(metadata)) + metadata)
    index = bytearray()
    for event in events:
        index += INDEX_ENTRY.pack(len(data), len(event))
        data += event
    (Path(path) / f"{number}.bin").write_bytes(data)
    (Path(path) / f"{number}.idx").write_bytes(index)


def write_misc(path, name, value, protocol=pickle.HIGHEST_PROTOCOL):
    raw = value if isinstance(value, bytes) else gzip.compress(pickle.dumps(value, protocol))
    (Path(path) / name).write_bytes(raw)


def words(values):
    return struct.pack(f">{len(values)}H", *values)


def tavikv3_params(channels=4, samples=4, windows=512):
    return {"model": "tavikv3", "channels": channels, "windows": windows, "samples": samples}


def tavikv3_event(blocks):
    """A tavikv3 event with the default settings: 3 header words, window blocks given as
    (channel, window, samples), then 1 footer word. Samples must be below 4096."""
    body = []
    for channel, window, samples in blocks:
        body.append(channel << 9 | window << 1)  # header: channel and window label
        body.extend(sample << 1 for sample in samples)
    return words([0xEEEE, 0, 0] + body + [0xFFFF])


def falunv1_params(channels=2, samples=32, windows=64):
    return {
        "model": "falunv1_mokur2",
        "channels": channels,
        "windows": windows,
        "samples": samples,
        "stop_word": "fa5a",
    }


def falunv1_event(packages, samples=32):
    """A falunv1 event with the default settings: packages of 37 words given as
    (channel, timing, window, samples), each closed by the stop word 0xFA5A."""
    result = []
    for channel, timing, window, values in packages:
        assert len(values) == samples
        result += [channel, timing >> 12 & 0xFFF, timing & 0xFFF, window, *values, 0xFA5A]
    return words(result)
