"""Speed of veskacq.verify, next to reading the same files in the same run.

Writes an acquisition of simulated kelvicv3 events (the demo's board) in chunks as the server
stores them, then times veskacq.verify on it in events/s and MB/s next to the reference: reading
every data and index file once with plain 1 MiB reads, which is what the disk (here mostly the
page cache) allows. The aim is a ratio near 1 on a real disk; from the page cache the parsing
shows. One core: verify reads and parses on the calling thread.

Run after `pip install .`:
    python3 bench/verify_bench.py [--events 200000] [--chunk-events 50000]
"""

import argparse
import os
import struct
import tempfile
import time
from pathlib import Path

import veskacq
from veskdaq_tools.sim import BoardSimulator


def write_acquisition(path, board, events, chunk_events):
    path.mkdir()
    metadata = board.metadata().encode()
    (path / "metadata.yml").write_bytes(metadata)
    header = struct.pack("<II", 1, len(metadata)) + metadata
    pool = [board.event(n) for n in range(1024)]
    for chunk, first in enumerate(range(0, events, chunk_events)):
        data, index = bytearray(header), bytearray()
        for n in range(first, min(first + chunk_events, events)):
            index += struct.pack("<II", len(data), len(pool[n % len(pool)]))
            data += pool[n % len(pool)]
        (path / f"{chunk}.bin").write_bytes(data)
        (path / f"{chunk}.idx").write_bytes(index)


def read_all(path):
    """The reference: every chunk file read once, 1 MiB at a time."""
    total = 0
    for name in sorted(os.listdir(path)):
        with open(path / name, "rb", buffering=0) as file:
            while block := file.read(1 << 20):
                total += len(block)
    return total


def best_of(repeats, work):
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - started)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=200_000)
    parser.add_argument("--chunk-events", type=int, default=50_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch, \
            BoardSimulator(("127.0.0.1", 0), model="kelvicv3") as board:
        path = Path(scratch) / "run"
        write_acquisition(path, board, args.events, args.chunk_events)
        read_seconds, read_bytes = best_of(args.repeats, lambda: read_all(path))
        verify_seconds, report = best_of(args.repeats, lambda: veskacq.verify(path))
        assert report.ok and report.parsed == args.events, report.problems[:3]
        print(f"verify_bench: 1 core, {args.events:,} kelvicv3 events of "
              f"{board.source.event_size} bytes in {report.chunks} chunks "
              f"({report.bytes / 1e6:.1f} MB), best of {args.repeats}")
        print(f"  reading the files:  {read_bytes / 1e6 / read_seconds:8.1f} MB/s")
        print(f"  veskacq.verify:     {report.bytes / 1e6 / verify_seconds:8.1f} MB/s, "
              f"{args.events / verify_seconds:,.0f} events/s")
        print(f"  ratio verify / reading: {read_seconds / verify_seconds:.2f}")


if __name__ == "__main__":
    main()
