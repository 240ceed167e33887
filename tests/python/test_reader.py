"""The Acquisition class of veskacq: opening, properties, events, indexing and iteration."""

import os
import pickle
import struct
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest
import yaml

import veskacq
from reader_acquisitions import (
    falunv1_event,
    falunv1_params,
    tavikv3_event,
    tavikv3_params,
    write_acquisition,
    write_misc,
)

# Two windows of channel 0 and 1 each, interleaved as the board sends them.
EVENT = tavikv3_event(
    [(0, 254, [1, 2, 3, 4]), (1, 254, [5, 6, 7, 8]), (0, 255, [9, 10, 11, 12]), (1, 255, [0, 0, 0, 4095])]
)
# Each window's samples follow each other, in the order of the window labels.
PARSED = {
    "data": [
        [1.0, 2.0, 3.0, 4.0, 9.0, 10.0, 11.0, 12.0],
        [5.0, 6.0, 7.0, 8.0, 0.0, 0.0, 0.0, 4095.0],
        [],
        [],
    ],
    "window_labels": [[254, 255], [254, 255], [], []],
    "time": [list(range(8)), list(range(8)), [], []],
    "timing": None,
}
BROKEN = b"\x00\x01\x02"  # odd length


def numbered_event(number):
    return tavikv3_event([(0, number % 256, [number % 4096] * 4)])


@pytest.fixture
def acquisition(tmp_path):
    path = write_acquisition(tmp_path / "run7", tavikv3_params(), [[EVENT, EVENT], [EVENT]])
    return veskacq.Acquisition(path)


def test_properties(tmp_path):
    pedestals = [[[1.0] * 4] * 512] * 4
    path = write_acquisition(
        tmp_path / "run7",
        {**tavikv3_params(), "chanmask": 0x600},
        [[EVENT], [EVENT]],
        registers={"gain": 3},
        misc={"pedestals_calibration": pedestals, "timing_calibration": {"dt": 0.5}},
    )
    acq = veskacq.Acquisition(path)
    assert acq.is_valid is True
    assert acq.path == str(path)
    assert acq.name == "run7"
    assert acq.chunk_count == 2
    assert len(acq) == 2
    assert acq.metadata == yaml.safe_load((path / "metadata.yml").read_text())
    assert acq.metadata is acq.metadata
    assert acq.params == {**tavikv3_params(), "chanmask": 0x600}
    assert acq.pedestals_calibration == pedestals
    assert acq.timing_calibration == {"dt": 0.5}
    assert acq.readout_metadata is None
    assert acq.adc_to_mv_calibration is None

    # The handle keeps its path: a removed directory is no longer valid.
    (path / "metadata.yml").unlink()
    assert acq.is_valid is False


def test_paths_may_be_path_like_and_bytes(tmp_path):
    path = write_acquisition(tmp_path / "run", tavikv3_params())
    for form in (path, str(path), os.fsencode(path)):
        assert veskacq.Acquisition(form).name == "run"
        assert veskacq.is_acquisition(form) is True
    assert veskacq.is_acquisition(tmp_path) is False
    with pytest.raises(TypeError, match="root"):
        veskacq.Acquisition(7)
    with pytest.raises(TypeError, match="argument 'path'"):
        veskacq.is_acquisition(7)


def test_raw_event(tmp_path):
    events = [numbered_event(n) for n in range(7)]
    acq = veskacq.Acquisition(write_acquisition(tmp_path / "a", tavikv3_params(), [events[:3], events[3:]]))
    raw = acq.raw_event(5)
    assert list(raw) == ["rawdata", "pkg_num", "event_num"]
    assert raw == {"rawdata": events[5], "pkg_num": 5, "event_num": 5}
    assert acq.raw_event(index=True)["rawdata"] == events[1]


def test_parsed_tavikv3_event(acquisition):
    event = acquisition.parsed_event(2)
    assert list(event) == ["data", "window_labels", "time", "timing"]
    assert event == PARSED
    assert event["timing"] is None
    assert all(type(value) is float for value in event["data"][0])
    assert acquisition[0] == PARSED


def test_parsed_falunv1_event_has_timing_lists(tmp_path):
    samples = list(range(100, 132))
    event = falunv1_event(
        [(1, 0x12034, 60, samples), (1, 0x12035, 61, samples), (0, 7, 62, samples)]
    )
    acq = veskacq.Acquisition(write_acquisition(tmp_path / "f", falunv1_params(), [[event]]))
    parsed = acq.parsed_event(0)
    assert parsed["timing"] == [[7], [0x12034, 0x12035]]
    assert parsed["window_labels"] == [[62], [60, 61]]
    assert parsed["data"] == [[float(s) for s in samples], [float(s) for s in samples * 2]]
    # One reference window for all channels: the earliest first label, 60.
    assert parsed["time"] == [list(range(64, 96)), list(range(64))]


@pytest.mark.parametrize(
    "params, events, index, exception, message",
    [
        (tavikv3_params(), [EVENT], 1, IndexError, "Index out of bounds"),
        (tavikv3_params(), [BROKEN], 0, "ParsingError", "Failed to parse event: unexpected length of data"),
        (
            {**tavikv3_params(), "model": "Tavikv3"},
            [EVENT],
            0,
            "ParsingError",
            "Failed to parse event: data is from an unsupported board model",
        ),
        # An unknown model is only found out once the event has been read.
        ({**tavikv3_params(), "model": "nope"}, [EVENT], 3, IndexError, "Index out of bounds"),
    ],
)
def test_event_errors(tmp_path, params, events, index, exception, message):
    acq = veskacq.Acquisition(write_acquisition(tmp_path / "a", params, [events]))
    for fetch in (acq.parsed_event, acq.__getitem__):
        with pytest.raises(Exception) as raised:
            fetch(index)
        check_exception(raised.value, exception, message)


def cut_data_file(path, chunk, size):
    with open(path / f"{chunk}.bin", "r+b") as data:
        data.truncate(size(data.seek(0, 2)))


def set_entry_length(path, chunk, entry, length):
    with open(path / f"{chunk}.idx", "r+b") as index:
        index.seek(8 * entry + 4)
        index.write(struct.pack("<I", length))


# A damaged chunk: which event is damaged, and what the report says about it given where the
# events start (after the chunk's copy of metadata.yml) and how long each is.
@pytest.mark.parametrize(
    "chunks, damage, event, detail",
    [
        (
            [[EVENT, EVENT]],
            lambda path: cut_data_file(path, 0, lambda size: size - 1),
            1,
            lambda first, n: f"chunk 0: index entry 1 names bytes {first + n} to {first + 2 * n}, "
            f"past the end of 0.bin ({first + 2 * n - 1} bytes)",
        ),
        (
            [[EVENT, EVENT, EVENT]],
            lambda path: set_entry_length(path, 0, 1, 0xFFFFFFF0),
            1,
            lambda first, n: f"chunk 0: index entry 1 names bytes {first + n} to {first + n + 0xFFFFFFF0}, "
            f"past the end of 0.bin ({first + 3 * n} bytes)",
        ),
        (
            [[EVENT], [EVENT, EVENT]],
            lambda path: cut_data_file(path, 1, lambda size: 4),
            1,
            lambda first, n: f"chunk 1: index entry 0 names bytes {first} to {first + n}, "
            "past the end of 1.bin (4 bytes)",
        ),
    ],
    ids=["data file cut short", "entry beyond the data file", "second chunk cut in its metadata"],
)
def test_damaged_chunks_are_reported_as_corrupt(tmp_path, chunks, damage, event, detail):
    path = write_acquisition(tmp_path / "a", tavikv3_params(), chunks)
    detail = detail(8 + len((path / "metadata.yml").read_bytes()), len(EVENT))
    damage(path)
    acq = veskacq.Acquisition(path)
    assert len(acq) == sum(map(len, chunks))  # the index still counts every event
    for read in (acq.raw_event, acq.parsed_event, acq.__getitem__):
        with pytest.raises(OSError) as raised:
            read(event)
        # Its own type, an OSError like the other failures to read an acquisition; no IndexError.
        error = raised.value
        assert (type(error).__module__, type(error).__name__) == ("acquisition", "CorruptAcquisitionError")
        assert type(error).__bases__ == (OSError,)
        assert not isinstance(error, IndexError)
        assert str(error) == "Corrupt acquisition: " + detail
        assert isinstance(error, veskacq.CorruptAcquisitionError)
        assert type(pickle.loads(pickle.dumps(error))) is veskacq.CorruptAcquisitionError
    with pytest.raises(OSError, match="^Corrupt acquisition: "):
        acq[: len(acq)]
    # Iteration still ends at the damaged event, and says so.
    with pytest.warns(RuntimeWarning) as warned:
        assert list(acq) == [PARSED] * event
    assert [str(w.message) for w in warned] == [f"iteration stopped at event {event}: Corrupt acquisition: {detail}"]


def test_raw_event_follows_a_changing_acquisition(tmp_path):
    """Where chunks start is kept between calls once the directory has been still for 2 s: events
    appended later are found, and chunks cut in place or replaced are never read stale."""
    from reader_acquisitions import write_chunk

    def event(name):
        return name.encode() * 5

    path = write_acquisition(tmp_path / "a", tavikv3_params(), [[event("e0"), event("e1")],
                                                                 [event("e2"), event("e3")], [event("e4")]])
    time.sleep(2.2)
    acq = veskacq.Acquisition(path)

    def raw(index):
        return acq.raw_event(index)["rawdata"]

    assert raw(4) == event("e4")
    with pytest.raises(IndexError):
        raw(5)
    # The writer appends to its chunk: bytes first, then the entry.
    with open(path / "2.bin", "ab") as data, open(path / "2.idx", "ab") as index:
        index.write(struct.pack("<II", data.tell(), len(event("e5"))))
        data.write(event("e5"))
    assert [raw(5), raw(1)] == [event("e5"), event("e1")]
    # Chunks cut in place, the directory unchanged.
    os.truncate(path / "2.idx", 8)
    with pytest.raises(IndexError):
        raw(5)
    cut_data_file(path, 1, lambda size: size - 1)
    with pytest.raises(OSError, match="^Corrupt acquisition: chunk 1: index entry 1 "):
        raw(3)
    # Chunk 0 replaced by one of a single event: every later event moves down by one.
    write_chunk(tmp_path, "new", (path / "metadata.yml").read_bytes(), [event("x0")])
    for suffix in ("bin", "idx"):
        os.replace(tmp_path / f"new.{suffix}", path / f"0.{suffix}")
    assert [raw(0), raw(1), raw(3)] == [event("x0"), event("e2"), event("e4")]
    with pytest.raises(IndexError):
        raw(4)
    write_chunk(path, 3, b"", [event("e6")])
    assert raw(4) == event("e6")


def test_entries_after_a_damaged_one_still_read(tmp_path):
    path = write_acquisition(tmp_path / "a", tavikv3_params(), [[EVENT, EVENT, EVENT]])
    set_entry_length(path, 0, 1, 0xFFFFFFF0)
    assert veskacq.Acquisition(path).parsed_event(2) == PARSED


def check_exception(error, exception, message):
    if isinstance(exception, str):
        assert type(error).__module__ == "acquisition"
        assert type(error).__name__ == exception
        assert type(error).__bases__ == (Exception,)
        assert type(error).__doc__ is None
        assert getattr(veskacq, exception) is type(error)  # caught by name: except veskacq.X
        # Pickled (a Dask worker's exception travels to the client): same type and message.
        restored = pickle.loads(pickle.dumps(error))
        assert type(restored) is type(error) and restored.args == error.args
    else:
        assert type(error) is exception
    assert str(error) == message


def write_metadata(tmp_path, text):
    path = tmp_path / "a"
    path.mkdir()
    (path / "metadata.yml").write_bytes(text.encode("utf-8", "surrogateescape"))
    return path


@pytest.mark.parametrize(
    "make, exception, message",
    [
        (lambda tmp: tmp / "missing", FileNotFoundError, "Invalid path"),
        (lambda tmp: tmp, FileNotFoundError, "Invalid path"),  # no metadata.yml
        (
            lambda tmp: (tmp / "a" / "metadata.yml").mkdir(parents=True) or tmp / "a",
            OSError,
            "Could not read acquisition: failed to read metadata",
        ),
        (
            lambda tmp: write_metadata(
                tmp, "params: {model: tavikv3, channels: 4, windows: 8}\nregisters: {}\n"
            ),
            "MetadataError",
            "Could not process metadata: failed to serialized",
        ),
        (
            lambda tmp: write_metadata(tmp, "params: \udcff\n"),
            OSError,
            "Could not read acquisition: failed to read metadata",
        ),
        (
            lambda tmp: write_metadata(tmp, "just text\n"),
            "MetadataError",
            "Could not process metadata: failed to serialized",
        ),
    ],
)
def test_open_errors(tmp_path, make, exception, message):
    with pytest.raises(Exception) as raised:
        veskacq.Acquisition(make(tmp_path))
    check_exception(raised.value, exception, message)


def billion_laughs(levels=9):
    lines = ["  l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]"]
    for level in range(1, levels):
        lines.append(f"  l{level}: &l{level} [" + ", ".join([f"*l{level - 1}"] * 10) + "]")
    return "params: {model: tavikv3, channels: 4, windows: 8, samples: 4}\nregisters:\n" + (
        "\n".join(lines) + "\n"
    )


@pytest.mark.parametrize(
    "text",
    [
        "params: [unclosed\n",
        "params: {model: tavikv3}\nregisters: &r {a: *r}\n",
        "a: &a [1, &b [2, *a]]\n",
        billion_laughs(),
        "registers: " + "[" * 100000 + "]" * 100000 + "\n",
        "registers: " + "{a: " * 65 + "1" + "}" * 65 + "\n",
    ],
    ids=["syntax", "cycle", "inner cycle", "billion laughs", "deep", "65 levels"],
)
def test_yaml_errors_and_hostile_yaml_raise_metadata_error(tmp_path, text):
    path = write_metadata(tmp_path, text)
    with pytest.raises(Exception) as raised:
        veskacq.Acquisition(path)
    check_exception(raised.value, "MetadataError", "Could not process metadata: failed to serialized")
    assert isinstance(raised.value.__cause__, yaml.YAMLError)


def test_aliases_within_bounds_load_as_safe_load_gives_them(tmp_path):
    params = tavikv3_params()
    text = yaml.safe_dump({"params": params}) + "registers:\n  a: &a {x: [1, 2]}\n  b: *a\n"
    acq = veskacq.Acquisition(write_metadata(tmp_path, text))
    assert acq.metadata == yaml.safe_load(text)
    assert acq.metadata["registers"]["b"] is acq.metadata["registers"]["a"]
    assert acq.params == params


class FifoWatchdog:
    """Opens FIFOs the code under test must never wait on; if a test is still running after
    `patience` seconds, opens and closes each FIFO's both ends, which ends any wait on it, and
    records that it had to."""

    def __init__(self, patience=20.0):
        self.fifos = []
        self.rescued = False
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, args=(patience,), daemon=True)

    def make(self, path):
        os.mkfifo(path)
        self.fifos.append(path)

    def watch(self, patience):
        if self.done.wait(patience):
            return
        self.rescued = True
        for path in self.fifos:
            os.close(os.open(path, os.O_RDWR | os.O_NONBLOCK))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc_info):
        self.done.set()
        self.thread.join()


def test_fifos_in_place_of_files_are_refused_without_waiting(tmp_path):
    path = write_acquisition(tmp_path / "a", tavikv3_params(), [[EVENT]])
    with FifoWatchdog() as watchdog:
        watchdog.make(path / "1.bin")
        watchdog.make(path / "1.idx")
        watchdog.make(path / "readout_metadata")
        acq = veskacq.Acquisition(path)
        assert (len(acq), acq.chunk_count) == (1, 1)
        assert acq.raw_event(0)["rawdata"] == EVENT
        with pytest.raises(IndexError):
            acq[1]
        with pytest.raises(OSError, match="^Could not read acquisition: Invalid argument"):
            acq.readout_metadata
        (path / "0.bin").unlink()
        watchdog.make(path / "0.bin")
        assert len(acq) == 0
        assert list(acq) == []
        (path / "metadata.yml").unlink()
        watchdog.make(path / "metadata.yml")
        with pytest.raises(OSError, match="^Could not read acquisition: failed to read metadata"):
            veskacq.Acquisition(path)
    assert not watchdog.rescued


def test_unreadable_misc_data_raises(tmp_path):
    acq = veskacq.Acquisition(write_acquisition(tmp_path / "a", tavikv3_params()))
    (tmp_path / "a" / "readout_metadata").mkdir()
    with pytest.raises(OSError, match="^Could not read acquisition: ") as raised:
        acq.readout_metadata
    assert type(raised.value) is OSError


@pytest.fixture
def two_events(tmp_path):
    path = write_acquisition(tmp_path / "a", tavikv3_params(), [[numbered_event(0), numbered_event(1)]])
    return veskacq.Acquisition(path)


def labels(events):
    return [event["window_labels"][0][0] for event in events]


@pytest.mark.parametrize(
    "index, numbers",
    [
        (0, 0),
        (1, 1),
        (True, 1),
        (False, 0),
        (np.int64(1), 1),
        (slice(0, 3), [0, 1]),
        (slice(None), [0, 1]),
        (slice(-1, None), [1]),
        (slice(-5, 1), [0]),
        (slice(1, 100), [1]),
        (slice(5, 9), []),
        (slice(1, 0), []),
        (slice(0, None, 2), [0]),
        (slice(1, None, 2**62), [1]),
    ],
)
def test_indexing(two_events, index, numbers):
    result = two_events[index]
    if isinstance(numbers, list):
        assert labels(result) == numbers
    else:
        assert labels([result]) == [numbers]


@pytest.mark.parametrize(
    "index, exception, message",
    [
        (-1, IndexError, "index out of bounds"),
        (-(2**70), IndexError, "index out of bounds"),
        (2, IndexError, "Index out of bounds"),
        (2**70, IndexError, "Index out of bounds"),
        (slice(None, None, -1), IndexError, "index out of bounds"),
        (slice(1, 0, -1), IndexError, "index out of bounds"),
        (slice(0, 2, 0), ValueError, "slice step cannot be zero"),
        ("0", TypeError, "index must be an int or a slice"),
        (1.0, TypeError, "index must be an int or a slice"),
        (None, TypeError, "index must be an int or a slice"),
        ((0, 1), TypeError, "index must be an int or a slice"),
    ],
)
def test_indexing_errors(two_events, index, exception, message):
    with pytest.raises(exception) as raised:
        two_events[index]
    assert str(raised.value) == message


def test_slice_raises_for_its_first_bad_event(tmp_path):
    path = write_acquisition(tmp_path / "a", tavikv3_params(), [[EVENT, BROKEN, EVENT]])
    acq = veskacq.Acquisition(path)
    assert acq[:1] == [PARSED]
    with pytest.raises(Exception, match="^Failed to parse event: "):
        acq[0:3]
    assert acq[0:3:2] == [PARSED, PARSED]


def test_method_arguments(two_events):
    with pytest.raises(OverflowError, match="^argument 'index': "):
        two_events.parsed_event(-1)
    with pytest.raises(TypeError, match="^argument 'index': "):
        two_events.raw_event("1")
    with pytest.raises(TypeError, match="^argument 'index': "):
        two_events.parsed_event(1.0)
    with pytest.raises(TypeError, match="index"):
        two_events.parsed_event()


def test_iteration_reads_every_chunk(tmp_path):
    events = [numbered_event(n) for n in range(5)]
    # Chunk 3 lies after a gap and is not part of the acquisition.
    path = write_acquisition(tmp_path / "a", tavikv3_params(), [events[:2], [], events[2:], [EVENT]])
    (path / "2.idx").unlink()
    acq = veskacq.Acquisition(path)
    assert labels(acq) == [0, 1]
    assert len(acq) == 2

    path = write_acquisition(tmp_path / "b", tavikv3_params(), [events[:2], [], events[2:]])
    assert labels(veskacq.Acquisition(path)) == [0, 1, 2, 3, 4]


def test_iteration_stops_at_first_unparsable_event(tmp_path):
    path = write_acquisition(tmp_path / "a", tavikv3_params(), [[EVENT, EVENT, BROKEN, EVENT]])
    with pytest.warns(RuntimeWarning) as warned:
        assert list(veskacq.Acquisition(path)) == [PARSED, PARSED]
    assert [str(w.message) for w in warned] == [
        "iteration stopped at event 2: Failed to parse event: unexpected length of data"
    ]
    # The end of the events is no failure: no warning (the test run turns warnings into errors).
    path = write_acquisition(tmp_path / "b", tavikv3_params(), [[EVENT], []])
    assert list(veskacq.Acquisition(path)) == [PARSED]


def test_a_warning_filter_can_make_the_early_end_an_error(tmp_path):
    path = write_acquisition(tmp_path / "a", {**tavikv3_params(), "model": "nope"}, [[EVENT]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="^iteration stopped at event 0: Failed to parse event: data is from an unsupported board model$"):
            next(iter(veskacq.Acquisition(path)))


def test_iter_events(acquisition):
    events = iter(acquisition)
    assert iter(events) is events
    assert type(events).__name__ == "IterEvents"
    assert type(events).__doc__ == "Iterator over events in an acquisition"
    assert not hasattr(veskacq, "IterEvents")
    assert next(events) == PARSED
    # A second iterator starts from the first event again.
    assert len(list(type(events)(acquisition))) == 3
    assert len(list(events)) == 2
    with pytest.raises(StopIteration):
        next(events)
    with pytest.raises(TypeError, match="Acquisition"):
        type(events)("not an acquisition")


def test_iteration_sees_events_appended_later(tmp_path):
    from reader_acquisitions import write_chunk

    path = write_acquisition(tmp_path / "a", tavikv3_params(), [[EVENT]])
    events = iter(veskacq.Acquisition(path))
    assert len(list(events)) == 1
    write_chunk(path, 1, b"", [EVENT, EVENT])
    assert len(list(events)) == 2


def test_iteration_sees_events_the_writer_adds_to_its_chunk(tmp_path):
    """Like the writer: the data file is pre-allocated with zeros, an event's bytes go in
    before its index entry."""
    events = [numbered_event(n) for n in range(6)]
    path = write_acquisition(tmp_path / "a", tavikv3_params(), [events[:2]])
    with open(path / "0.bin", "ab") as data:
        end = data.tell()
        data.write(bytes(100 * len(EVENT)))
    iterator = iter(veskacq.Acquisition(path))
    assert labels(iterator) == [0, 1]
    with open(path / "0.bin", "r+b") as data, open(path / "0.idx", "ab") as index:
        for event in events[2:]:
            data.seek(end)
            data.write(event)
            data.flush()
            index.write(struct.pack("<II", end, len(event)))
            index.flush()
            end += len(event)
            assert labels(iterator) == [events.index(event)]


def test_list_acquisitions(tmp_path):
    assert veskacq.list_acquisitions(tmp_path / "missing") == []
    write_acquisition(tmp_path / "one", tavikv3_params())
    write_acquisition(tmp_path / "two", falunv1_params())
    (tmp_path / "plain_dir").mkdir()
    (tmp_path / "file").write_text("")
    write_metadata(tmp_path, "params: {}\n")  # "a": opens but its metadata is invalid
    found = veskacq.list_acquisitions(root_dir=tmp_path)
    assert all(type(acq) is veskacq.Acquisition for acq in found)
    assert sorted(acq.name for acq in found) == ["one", "two"]


def test_threads_sharing_an_iterator_get_each_event_once(tmp_path):
    import threading

    events = [numbered_event(n) for n in range(256)]
    path = write_acquisition(tmp_path / "a", tavikv3_params(), [events[:100], events[100:]])
    shared = iter(veskacq.Acquisition(path))
    seen = [[] for _ in range(4)]

    def consume(out):
        out.extend(labels(shared))

    threads = [threading.Thread(target=consume, args=(out,)) for out in seen]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(sum(seen, [])) == list(range(256))
