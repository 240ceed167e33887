"""Reading speed of veskacq, next to references measured in the same run.

Parsed events per second through Acquisition.parsed_event and through iteration, next to
  (a) a pure-numpy parser of the same board family producing the same lists
      (np.frombuffer, masks, .tolist(): what a user would write without the reader), reading
      the chunk files itself with one read each;
  (b) the floor: building the same Python lists from events already parsed in C++.
Then Acquisition.read_arrays in events/s next to iterating parsed events (aim: 10x) and in
MB/s of raw events next to the native parser alone on the same events held in memory, as
bench/parse_bench measures it (aim: within 2x), and a memcpy of those bytes.
Then CSV export in MB/s next to Python's csv module writing the same rows from events that
are already parsed (so the reference does less work than export_csv, which also reads and
parses), and Parquet export (export_parquet, through pyarrow) next to the CSV export.
Last, raw_event(i) in the last chunk of an acquisition of many chunks next to raw_event(i) in its
first chunk: the cost of finding event i should not depend on where it lies (aim: ratio ~1);
and len(), acq[i] and raw_event(i) in acquisitions of 10 and of 1000 chunks: their cost should not
grow with the number of chunks (aim: within 2x).

Run after `pip install .` (or with PYTHONPATH pointing at the built module) and a build of the
dev preset, which makes the floors' own extension build/dev/bench/veskacq_bench (not installed):
    python3 bench/reader_bench.py [--events 100000] [--floors build/dev/bench]
"""

import argparse
import csv
import importlib
import struct
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import yaml

import veskacq


def load_floors(directory):
    """The benchmark's own extension module, from the build tree."""
    sys.path.insert(0, str(directory))
    try:
        return importlib.import_module("veskacq_bench")
    except ImportError as error:
        sys.exit(f"veskacq_bench not found in {directory} ({error}); build the dev preset first")

# A tavikv3 board read out with 4 channels, 4 windows of 32 samples each per event:
# 512 samples, 1064 bytes per event.
CHANNELS, WINDOWS_PER_EVENT, SAMPLES, WINDOW_RING = 4, 4, 32, 512
PARAMS = {"model": "tavikv3", "channels": CHANNELS, "windows": WINDOW_RING, "samples": SAMPLES}
# Default settings of the family.
HEADERS, FOOTERS, CHANMASK, CHAN_SHIFT, WINDMASK, DATAMASK, LAST_BITS = 3, 2, 0x600, 9, 0x1FE, 0x1FFF, 1


def make_events(count, rng):
    """Raw events as the board sends them, as one array of big-endian words per event."""
    block = 1 + SAMPLES
    words_per_event = HEADERS + CHANNELS * WINDOWS_PER_EVENT * block + FOOTERS - 1
    words = np.zeros((count, words_per_event), dtype=">u2")
    words[:, 0] = 0xEEEE
    first = rng.integers(0, 256, count)
    blocks = words[:, HEADERS : HEADERS + CHANNELS * WINDOWS_PER_EVENT * block].reshape(
        count, WINDOWS_PER_EVENT, CHANNELS, block
    )
    for w in range(WINDOWS_PER_EVENT):
        label = (first + w) % 256
        for c in range(CHANNELS):
            blocks[:, w, c, 0] = c << CHAN_SHIFT | label << LAST_BITS
    samples = rng.integers(0, 4096, (count, WINDOWS_PER_EVENT, CHANNELS, SAMPLES))
    blocks[:, :, :, 1:] = samples << LAST_BITS
    words[:, -1] = 0xFFFF
    return words


def write_acquisition(path, words, chunks=1):
    """The events split over `chunks` chunk files of (nearly) equal counts."""
    path.mkdir()
    text = yaml.safe_dump({"params": PARAMS, "registers": {}}, sort_keys=False)
    (path / "metadata.yml").write_text(text)
    header = struct.pack("<II", 1, len(text)) + text.encode()
    size = words.shape[1] * 2
    for chunk, part in enumerate(np.array_split(words, chunks)):
        offsets = len(header) + size * np.arange(len(part), dtype=np.uint64)
        index = np.zeros((len(part), 2), dtype="<u4")
        index[:, 0], index[:, 1] = offsets, size
        (path / f"{chunk}.bin").write_bytes(header + part.tobytes())
        (path / f"{chunk}.idx").write_bytes(index.tobytes())


def numpy_reader(path):
    """What a user would write without the reader: both chunk files read at once, then each
    event parsed with numpy. Returns parse(index) -> the parsed event mapping."""
    data = np.fromfile(path / "0.bin", dtype=np.uint8)
    index = np.fromfile(path / "0.idx", dtype="<u4").reshape(-1, 2)
    block_len = SAMPLES + 1
    ramp = np.arange(SAMPLES)

    def parse(i):
        offset, length = index[i]
        words = np.frombuffer(data[offset : offset + length], dtype=">u2")
        blocks = words[HEADERS : len(words) - FOOTERS + 1].reshape(-1, block_len)
        heads = blocks[:, 0]
        present = np.unique((heads & CHANMASK) >> CHAN_SHIFT)
        labels = (heads & WINDMASK) >> LAST_BITS
        values = ((blocks[:, 1:] & DATAMASK) >> LAST_BITS).astype(np.float32)
        event = {"data": [[] for _ in range(CHANNELS)], "window_labels": [[] for _ in range(CHANNELS)],
                 "time": [[] for _ in range(CHANNELS)], "timing": None}  # fmt: skip
        for k, channel in enumerate(present):
            own = slice(k, None, len(present))
            channel_labels = labels[own].astype(np.int64)
            first = channel_labels[0]
            relative = np.where(channel_labels >= first, channel_labels - first,
                                channel_labels + WINDOW_RING - first)  # fmt: skip
            event["data"][channel] = values[own].ravel().tolist()
            event["window_labels"][channel] = channel_labels.tolist()
            event["time"][channel] = ((ramp + relative[:, None] * SAMPLES) % 65536).ravel().tolist()
        return event

    return parse


def rate(count, seconds):
    return count / seconds


def timed(run):
    start = time.perf_counter()
    result = run()
    return result, time.perf_counter() - start


def each(function, count):
    """Calls function(i) for every i below count, dropping each result as a reader would."""
    for i in range(count):
        function(i)


def bench_reading(acq, path, sample, floors):
    parse_numpy = numpy_reader(path)
    for i in range(0, len(acq), max(1, len(acq) // 50)):
        assert parse_numpy(i) == acq.parsed_event(i), f"numpy reference differs at event {i}"

    floor_events = floors.PreparsedEvents(acq, sample)
    _, floor_s = timed(lambda: each(floor_events.event, sample))
    del floor_events
    _, method_s = timed(lambda: each(acq.parsed_event, sample))
    _, numpy_s = timed(lambda: each(parse_numpy, sample))
    iterated, iter_s = timed(lambda: sum(1 for _ in acq))
    assert iterated == len(acq)

    floor = rate(sample, floor_s)
    results = {
        "parsed_event": rate(sample, method_s),
        "iteration": rate(iterated, iter_s),
    }
    numpy_rate = rate(sample, numpy_s)
    print(f"parsed events/s ({CHANNELS} channels x {WINDOWS_PER_EVENT} windows x {SAMPLES} samples)")
    print(f"  floor: building the lists only    {floor:12,.0f}")
    print(f"  numpy parser (reference)          {numpy_rate:12,.0f}")
    for name, value in results.items():
        print(f"  veskacq {name:<26}{value:12,.0f}   x{value / numpy_rate:5.1f} numpy,"
              f"  floor/this {floor / value:4.2f}")
    print(f"  iterating all {iterated:,} events took {iter_s:.2f} s")


def cpu_timed(run, repeats=5):
    """The least CPU time of this thread over `repeats` runs: on a shared machine it counts only
    this work (read_arrays runs in the calling thread)."""
    best = float("inf")
    for _ in range(repeats):
        start = time.thread_time()
        run()
        best = min(best, time.thread_time() - start)
    return best


def bench_arrays(acq, count, floors, batch=10_000):
    """read_arrays next to iteration, list building and the native parser, in CPU time."""
    floor_events = floors.PreparsedEvents(acq, min(count, batch))
    floor = rate(len(floor_events), cpu_timed(lambda: each(floor_events.event, len(floor_events)), 1))
    del floor_events
    iteration = rate(count, cpu_timed(lambda: sum(1 for _ in acq), 1))
    sample = min(count, batch)
    per_event = rate(sample, cpu_timed(lambda: each(acq.parsed_event, sample), 1))
    whole = acq.read_arrays(0, count)
    assert len(whole) == count and not whole.skipped
    del whole
    batches = range(0, count, batch)
    batched_s = cpu_timed(lambda: [acq.read_arrays(start, start + batch) for start in batches])
    whole_s = cpu_timed(lambda: acq.read_arrays(0, count), 3)
    parse_s, memcpy_s, raw_bytes = min(floors.parse_floor(acq, count) for _ in range(3))
    parse_mb, memcpy_mb = raw_bytes / parse_s / 1e6, raw_bytes / memcpy_s / 1e6
    print(f"read_arrays of {count:,} events ({raw_bytes / 1e6:.1f} MB raw), CPU time of this thread")
    print(f"  parsed_event(i) for each event    {per_event:12,.0f} events/s")
    print(f"  iterating parsed events           {iteration:12,.0f} events/s")
    print(f"  floor: building the lists only    {floor:12,.0f} events/s")
    for name, seconds in ((f"in batches of {batch:,}", batched_s), ("all at once", whole_s)):
        events_rate, mb = rate(count, seconds), raw_bytes / seconds / 1e6
        print(f"  read_arrays, {name:<21}{events_rate:12,.0f} events/s   x{events_rate / per_event:5.1f} parsed_event,"
              f" x{events_rate / iteration:4.1f} iteration; {mb:5,.0f} MB/s, parse/this {parse_mb / mb:4.2f}")  # fmt: skip
    print(f"  native parse from memory          {parse_mb:12,.0f} MB/s   (parse_bench's figure, same events)")
    print(f"  memcpy of the same bytes          {memcpy_mb:12,.0f} MB/s")


def csv_rows(event, position):
    """The rows export_csv writes for an event whose channels share their windows."""
    channels = [c for c in range(CHANNELS) if event["data"][c]]
    columns = []
    for c in channels:
        labels = event["window_labels"][c]
        columns += [[labels[r // SAMPLES] for r in range(len(event["data"][c]))],
                    [int(v) if v.is_integer() else v for v in event["data"][c]],
                    event["time"][c]]  # fmt: skip
    rows = len(columns[0]) if columns else 0
    return [[0, position, *(column[r] for column in columns)] for r in range(rows)]


def bench_export(acq, out, count):
    header = ["acq_num", "evt_num"]
    for c in range(CHANNELS):
        header += [f"windnum_ch{c}", f"data_ch{c}", f"time_ch{c}"]
    events = [acq.parsed_event(i) for i in range(count)]

    def with_csv_module():
        with open(out / "reference.csv", "w", newline="") as f:
            writer = csv.writer(f, lineterminator="\n")
            writer.writerow(header)
            for position, event in enumerate(events):
                writer.writerows(csv_rows(event, position))

    _, reference_s = timed(with_csv_module)
    _, export_s = timed(lambda: veskacq.export_csv(acq, range(count), out, False))
    exported = out / f"{acq.name} (chunk 0).csv"
    assert exported.read_bytes() == (out / "reference.csv").read_bytes(), "CSV files differ"
    megabytes = exported.stat().st_size / 1e6
    ours, theirs = megabytes / export_s, megabytes / reference_s
    print(f"CSV export of {count} events ({megabytes:.1f} MB)")
    print(f"  csv module, from parsed events    {theirs:8.1f} MB/s")
    print(f"  veskacq.export_csv                {ours:8.1f} MB/s   x{ours / theirs:5.1f} csv module")


def bench_parquet(acq, out, count):
    """Parquet and CSV export of the same events, in MB/s of raw events read."""
    raw = sum(len(acq.raw_event(i)["rawdata"]) for i in range(min(count, 100))) * count / min(count, 100)
    csv_dir = out / "csv"
    csv_dir.mkdir()
    _, csv_s = timed(lambda: veskacq.export_csv(acq, range(count), csv_dir, False))
    csv_mb = sum(p.stat().st_size for p in csv_dir.iterdir()) / 1e6
    parquet = out / "events.parquet"
    _, parquet_s = timed(lambda: veskacq.export_parquet(acq, parquet))
    parquet_mb = parquet.stat().st_size / 1e6
    print(f"Export of all {count:,} events ({raw / 1e6:.1f} MB raw), MB/s of raw events")
    print(f"  export_csv                        {raw / csv_s / 1e6:8.1f} MB/s   ({csv_mb:.1f} MB of CSV)")
    print(f"  export_parquet                    {raw / parquet_s / 1e6:8.1f} MB/s   ({parquet_mb:.1f} MB of Parquet)"
          f"   x{csv_s / parquet_s:5.1f} CSV")  # fmt: skip


def bench_raw_event_position(tmp, chunks=26, per_chunk=2000, calls=2000):
    """raw_event in the first chunk next to raw_event in the last chunk, in us per call (the
    least of a few runs, as the machine is shared)."""
    path = tmp / "chunked"
    words = make_events(chunks * per_chunk, np.random.default_rng(3))
    write_acquisition(path, words, chunks)
    # Where chunks start is kept between calls only for a directory whose entries have not
    # changed for a moment (2 s): a freshly written acquisition is walked as a new one would be.
    time.sleep(2.5)
    acq = veskacq.Acquisition(path)
    assert len(acq) == chunks * per_chunk
    first = range(0, per_chunk, max(1, per_chunk // calls))
    last = range((chunks - 1) * per_chunk, chunks * per_chunk, max(1, per_chunk // calls))
    for i in (first[0], last[0], last[-1]):
        assert bytes(acq.raw_event(i)["rawdata"]) == words[i].tobytes(), f"event {i} differs"

    def per_call(indices):
        best = min(timed(lambda: each_of(acq.raw_event, indices))[1] for _ in range(5))
        return best / len(indices) * 1e6

    at_first, at_last = per_call(first), per_call(last)
    print(f"raw_event(i) in an acquisition of {chunks} chunks of {per_chunk:,} events, us per call")
    print(f"  in chunk 0 (reference)            {at_first:8.1f} us")
    print(f"  in chunk {chunks - 1}                       {at_last:8.1f} us   last/first {at_last / at_first:5.2f}")


def bench_chunk_count(tmp, counts=(10, 1000), per_chunk=20, calls=2000):
    """len(), acq[i] and raw_event(i) in acquisitions of few and of many chunks of small events,
    in us per call (the least of a few runs), and the ratio of many to few."""
    costs = {}
    for chunks in counts:
        path = tmp / f"chunks{chunks}"
        words = make_events(chunks * per_chunk, np.random.default_rng(5))
        write_acquisition(path, words, chunks)
        costs[chunks] = path, words
    time.sleep(2.5)  # let the directories settle, as in bench_raw_event_position
    timings = {}
    for chunks, (path, words) in costs.items():
        acq = veskacq.Acquisition(path)
        assert len(acq) == len(words)
        last = len(words) - 1
        assert bytes(acq.raw_event(last)["rawdata"]) == words[last].tobytes()
        indices = range(last - min(calls, len(words)) + 1, last + 1)

        def per_call(function, count=calls):
            best = min(timed(lambda: [function() for _ in range(count)])[1] for _ in range(5))
            return best / count * 1e6

        timings[chunks] = {
            "len()": per_call(lambda: len(acq)),
            "acq[i]": per_call(lambda: acq[last], min(calls, 500)),
            "raw_event(i)": per_call(lambda: each_of(acq.raw_event, indices), 1) / len(indices),
        }
    few, many = counts
    print(f"Cost by number of chunks ({per_chunk} events per chunk), us per call")
    print(f"  {'':14}{few:>8} chunks{many:>8} chunks   {many}/{few}")
    for name in timings[few]:
        a, b = timings[few][name], timings[many][name]
        print(f"  {name:14}{a:11.1f} us{b:11.1f} us   {b / a:6.2f}")


def each_of(function, indices):
    for i in indices:
        function(i)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=100_000, help="events in the acquisition")
    parser.add_argument("--sample", type=int, default=10_000, help="events timed one by one")
    parser.add_argument("--floors", type=Path, default=Path(__file__).parents[1] / "build/dev/bench",
                        help="directory of the veskacq_bench extension (bench/reader_floor)")
    parser.add_argument("--only-raw-event", action="store_true",
                        help="measure only the costs by event position and by number of chunks "
                             "(needs no floors)")
    args = parser.parse_args()
    if args.only_raw_event:
        with tempfile.TemporaryDirectory() as tmp:
            bench_raw_event_position(Path(tmp))
            bench_chunk_count(Path(tmp))
        return
    floors = load_floors(args.floors)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "bench"
        write_acquisition(path, make_events(args.events, np.random.default_rng(7)))
        acq = veskacq.Acquisition(path)
        bench_reading(acq, path, min(args.sample, args.events), floors)
        bench_arrays(acq, args.events, floors)
        # One file's worth of events.
        bench_export(acq, Path(tmp), min(1000, args.events))
        bench_parquet(acq, Path(tmp), args.events)
        bench_raw_event_position(Path(tmp))
        bench_chunk_count(Path(tmp))


if __name__ == "__main__":
    main()
