"""Builds small acquisitions on disk for the reader tests: metadata.yml, chunk files and
auxiliary files, written byte by byte as the acquisition server stores them."""

import functools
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


@functools.lru_cache(maxsize=None)
def gzip_bomb():
    """About 4 MB of gzip that expands to 4 GiB of zeros: one member of 64 MiB, 64 times over
    (a gzip stream may hold any number of members)."""
    return gzip.compress(bytes(64 << 20), compresslevel=9) * 64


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


def sample_value(channel, window, n):
    """A sample that differs per channel, window and position and stays below 0x800."""
    return (channel * 131 + window * 17 + n * 3 + 1) & 0x7FF


def kelvicv3_event(channels, windows, samples, first_window=0, ring=512):
    """Kelvicv3 with the default settings: per window one block per channel, then a window
    header; 3 event headers first, 1 footer last."""
    result = [0xE000, 0xE001, 0xE002]
    for i in range(windows):
        window = (first_window + i) % ring
        for channel in range(channels):
            result.append(channel << 10 | (window << 1) & 0x3FE)
            result += [sample_value(channel, window, n) << 1 for n in range(samples)]
        result.append(0xD000)
    return words(result + [0xF000])


def peloroc_event(chips, channels_per_chip, windows, samples):
    """Peloroc with the default settings: per chip 3 headers, every channel's windows, and the
    chip stop word."""
    result = []
    for chip in range(chips):
        result += [chip << 12, 0x0001, 0x0002]
        for channel in range(channels_per_chip):
            for window in range(windows):
                result.append(channel << 8 | window)
                result += [sample_value(chip * channels_per_chip + channel, window, n) for n in range(samples)]
        result.append(0xFFFF)
    return words(result)


def gorvanv1_event(chips, samples, window=0):
    """Gorvanv1 with the default settings: per chip a chunk of 4 window blocks, one per channel
    of the chip, then two trailing words."""
    result = []
    for chip in range(chips):
        result += [chip] + [0xE000] * 6
        for channel in range(4):
            result += [window, channel] + [sample_value(chip * 4 + channel, window, n) for n in range(samples)]
        result += [0xF000, 0xF001]
    return words(result + [0xAAAA, 0xBBBB])


def family_cases():
    """(family, params, events) with a few events of every board family, each event of the
    same shape as the others of its family."""
    ring_params = lambda model, channels, windows, samples: {  # noqa: E731
        "model": model, "channels": channels, "windows": windows, "samples": samples}  # fmt: skip
    tavik = [tavikv3_event([(c, w, [sample_value(c, w, n) for n in range(4)]) for w in (k, k + 1) for c in range(4)])
             for k in (3, 255, 7)]  # fmt: skip
    falun = [falunv1_event([(c, 1000 * w + c, w, [sample_value(c, w, n) for n in range(32)])
                            for w in (k, k + 1) for c in range(2)]) for k in (0, 62, 5)]  # fmt: skip
    return [
        ("kelvicv3", ring_params("kelvicv3", 4, 8, 4), [kelvicv3_event(4, 3, 4, k, 8) for k in (0, 6, 3)]),
        ("tavikv3", tavikv3_params(), tavik),
        ("pelorv2", {**tavikv3_params(), "model": "pelorv2"}, tavik),
        ("peloroc", ring_params("peloroc_pelor", 8, 256, 4), [peloroc_event(2, 4, 2, 4)] * 3),
        ("falunv1", falunv1_params(), falun),
        ("gorvanv1", ring_params("gorvan", 16, 8, 4), [gorvanv1_event(4, 4, w) for w in (0, 5, 7)]),
    ]
