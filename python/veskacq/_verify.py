"""``veskacq.verify``: checks an acquisition on disk without trusting it.

The chunk files are read directly rather than through ``Acquisition``, so that damage the
reader would stop at (a gap in the chunk numbers, an entry past the end of its data file) is
found and named instead of raised. The index is streamed in blocks and events are read one at a
time, so memory stays bounded by the largest event whatever the acquisition's size; events are
parsed in the reader itself (C++, without the interpreter lock), which keeps none of them.
"""

from __future__ import annotations

import json
import os
import re
import struct
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any, Optional, Union

from veskacq._veskacq import Acquisition, CorruptAcquisitionError, ParsingError

# The fixed set of problem kinds; scripts may rely on these names.
KINDS = ("past_end", "overlap", "chunk_gap", "unfinished_tail", "count_mismatch", "unparsable",
         "unreadable")

_METADATA_TAG = 1
_METADATA_HEADER = 8  # u32 tag, u32 length
_ENTRY = struct.Struct("<II")  # u32 offset, u32 length
_INDEX_BLOCK_ENTRIES = 65536  # 512 KiB of index read at a time
_CHUNK_FILE = re.compile(r"^(0|[1-9][0-9]*)\.(bin|idx)$")
# Problems listed per kind before the rest are only counted: a badly damaged acquisition (every
# event unparsable) must not make the report as large as the acquisition.
MAX_PROBLEMS_PER_KIND = 1000

Progress = Callable[[int, int], None]  # (bytes checked so far, bytes to check)


@dataclass(frozen=True)
class Problem:
    """One thing that does not hold: its kind, chunk and index entry where there is one."""

    kind: str
    message: str
    chunk: Optional[int] = None
    entry: Optional[int] = None

    def to_dict(self) -> dict[str, Any]:
        return {"kind": self.kind, "chunk": self.chunk, "entry": self.entry,
                "message": self.message}


@dataclass
class VerifyReport:
    """What ``verify`` found: ``ok`` is true only when no problem was found."""

    path: str
    chunks: int = 0
    events: int = 0
    bytes: int = 0  # event bytes the index names
    parsed: int = 0  # events that parsed as their family (0 when the model names no family)
    family_known: bool = False
    record: Optional[dict[str, Any]] = None
    problems: list[Problem] = field(default_factory=list)
    # Problems past MAX_PROBLEMS_PER_KIND, counted by kind but not listed.
    unlisted: dict[str, int] = field(default_factory=dict)
    _listed: dict[str, int] = field(default_factory=dict, repr=False)

    @property
    def ok(self) -> bool:
        return not self.problems and not self.unlisted

    def problem_counts(self) -> dict[str, int]:
        counts = dict.fromkeys(KINDS, 0)
        for problem in self.problems:
            counts[problem.kind] += 1
        for kind, extra in self.unlisted.items():
            counts[kind] += extra
        return {kind: n for kind, n in counts.items() if n}

    def to_dict(self) -> dict[str, Any]:
        return {"path": self.path, "ok": self.ok, "chunks": self.chunks, "events": self.events,
                "bytes": self.bytes, "parsed": self.parsed, "family_known": self.family_known,
                "problem_counts": self.problem_counts(),
                "problems": [problem.to_dict() for problem in self.problems]}

    def _add(self, kind: str, message: str, chunk: Optional[int] = None,
             entry: Optional[int] = None) -> None:
        self._listed[kind] = self._listed.get(kind, 0) + 1
        if self._listed[kind] > MAX_PROBLEMS_PER_KIND:
            self.unlisted[kind] = self.unlisted.get(kind, 0) + 1
        else:
            self.problems.append(Problem(kind, message, chunk, entry))


def verify(path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"],
           progress: Optional[Progress] = None) -> VerifyReport:
    """Checks the acquisition at ``path``: index entries inside their data file and without
    overlap, chunk numbers without gaps, no unfinished (pre-allocated) tail, event counts that
    agree with ``record.json`` when there is one, and every event parsing as its family.
    ``progress(done, total)`` is called as bytes are checked."""
    root = os.fsdecode(os.fspath(path))
    report = VerifyReport(path=root)
    try:
        names = os.listdir(root)
    except OSError as error:
        report._add("unreadable", f"cannot list the directory: {error.strerror}")
        return report
    numbers = _chunk_numbers(names)
    report.chunks = len(numbers)
    _check_numbering(report, numbers)
    report.record = _load_record(report, root) if "record.json" in names else None

    parser = _EventParser.open(report, root, numbers)
    sizes = {number: _file_size(os.path.join(root, f"{number}.bin")) or 0 for number in numbers}
    tally = _Tally(sum(sizes.values()), progress)
    counts: dict[int, int] = {}
    for number in numbers:
        counts[number] = _check_chunk(report, root, number, parser, tally)
        tally.chunk_done(sizes[number])
    if report.record is not None:
        _check_record_counts(report, counts)
    return report


class _Tally:
    """Progress in bytes of data files: a chunk counts when done, parts of it as parsed."""

    def __init__(self, total: int, progress: Optional[Progress]) -> None:
        self.total = total
        self.progress = progress
        self.chunks_done = 0
        self.in_chunk = 0

    def within_chunk(self, nbytes: int) -> None:
        self.in_chunk = nbytes
        self._show()

    def chunk_done(self, size: int) -> None:
        self.chunks_done += size
        self.in_chunk = 0
        self._show()

    def _show(self) -> None:
        if self.progress is not None:
            self.progress(min(self.chunks_done + self.in_chunk, self.total), self.total)


def _chunk_numbers(names: list[str]) -> list[int]:
    """The numbers of the chunks with either of their files present, in order."""
    found = {int(match.group(1)) for name in names if (match := _CHUNK_FILE.match(name))}
    return sorted(found)


def _check_numbering(report: VerifyReport, numbers: list[int]) -> None:
    expected = 0
    for number in numbers:
        if number != expected:
            missing = f"{expected}" if number == expected + 1 else f"{expected} to {number - 1}"
            report._add("chunk_gap", f"chunks {missing} are missing before chunk {number}",
                        chunk=number)
        expected = number + 1


def _load_record(report: VerifyReport, root: str) -> Optional[dict[str, Any]]:
    try:
        with open(os.path.join(root, "record.json"), "rb") as file:
            record = json.load(file)
    except (OSError, ValueError) as error:
        report._add("unreadable", f"record.json cannot be read: {error}")
        return None
    if not isinstance(record, dict) or not isinstance(record.get("periods"), list):
        report._add("unreadable", "record.json has no list of periods")
        return None
    return record


def _file_size(path: str) -> Optional[int]:
    try:
        return os.stat(path).st_size
    except OSError:
        return None


class _EventParser:
    """Parses one chunk's events by the acquisition's family, through the reader.

    ``Acquisition`` numbers events over the chunks it walks (0, 1, ... up to the first gap), so
    an event of chunk c, entry e is event (events before chunk c) + e there. Chunks after a gap
    are out of its reach and their events are not parsed (the gap is reported)."""

    def __init__(self, acquisition: Optional[Acquisition], firsts: dict[int, int]) -> None:
        self._acquisition = acquisition
        self._firsts = firsts

    @classmethod
    def open(cls, report: VerifyReport, root: str, numbers: list[int]) -> "_EventParser":
        try:
            acquisition = Acquisition(root)
        except Exception as error:  # the reader's errors: metadata missing or unreadable
            report._add("unreadable", f"the acquisition does not open: {error}")
            return cls(None, {})
        firsts: dict[int, int] = {}
        first = 0
        for number in range(acquisition.chunk_count):
            firsts[number] = first
            first += (_file_size(os.path.join(root, f"{number}.idx")) or 0) // _ENTRY.size
        report.family_known = acquisition.chunk_count == 0 or cls._family_known(acquisition)
        return cls(acquisition if report.family_known else None, firsts)

    @staticmethod
    def _family_known(acquisition: Acquisition) -> bool:
        if len(acquisition) == 0:
            return True
        try:
            acquisition.parsed_event(0)
        except ParsingError as error:
            return "unsupported board model" not in str(error)
        except Exception:
            return True  # the first event is damaged: its own check names it
        return True

    def covers(self, chunk: int) -> bool:
        return self._acquisition is not None and chunk in self._firsts

    def failures(self, chunk: int, first: int, count: int) -> list[tuple[int, bool, str]]:
        """The entries among `count` from `first` on of a covered chunk that do not read or
        parse, with whether they were read and why; parsed in the reader, keeping no event."""
        assert self._acquisition is not None
        start = self._firsts[chunk]
        return [(index - start, parsed, why) for index, parsed, why
                in self._acquisition._parse_failures(start + first, count)]


def _check_chunk(report: VerifyReport, root: str, number: int, parser: _EventParser,
                 tally: _Tally) -> int:
    """Checks one chunk; the number of entries its index holds."""
    try:
        data = open(os.path.join(root, f"{number}.bin"), "rb")
    except OSError as error:
        report._add("unreadable", f"{number}.bin cannot be opened: {error.strerror}", chunk=number)
        return _entries_in(root, number)
    with data:
        try:
            index = open(os.path.join(root, f"{number}.idx"), "rb")
        except OSError as error:
            report._add("unreadable", f"{number}.idx cannot be opened: {error.strerror}",
                        chunk=number)
            return 0
        with index:
            return _check_entries(report, number, data, index, parser, tally)


def _entries_in(root: str, number: int) -> int:
    return (_file_size(os.path.join(root, f"{number}.idx")) or 0) // _ENTRY.size


def _check_entries(report: VerifyReport, number: int, data: Any, index: Any,
                   parser: _EventParser, tally: _Tally) -> int:
    data_size = os.fstat(data.fileno()).st_size
    index_size = os.fstat(index.fileno()).st_size
    content_start = _metadata_end(report, number, data, data_size)
    if index_size % _ENTRY.size:
        report._add("unreadable", f"{number}.idx is {index_size} bytes, not a whole number of "
                    f"{_ENTRY.size}-byte entries", chunk=number)
    last_end = content_start
    count = 0
    for entry, (offset, length) in enumerate(_index_entries(index)):
        count += 1
        end = offset + length
        if end > data_size:
            report._add("past_end", f"entry {entry} names bytes {offset} to {end}, past the end "
                        f"of {number}.bin ({data_size} bytes)", chunk=number, entry=entry)
            continue
        if offset < last_end:
            where = "the metadata block" if last_end == content_start else "the entry before"
            report._add("overlap", f"entry {entry} starts at {offset}, inside {where} (which "
                        f"ends at {last_end})", chunk=number, entry=entry)
        last_end = max(last_end, end)
        report.events += 1
        report.bytes += length
        if not parser.covers(number):
            _read_event(report, number, entry, data, offset, length)
    if parser.covers(number):
        _parse_events(report, number, count, index, parser, tally, data_size)
    if data_size > last_end:
        report._add("unfinished_tail", f"{number}.bin is {data_size} bytes but its last indexed "
                    f"event ends at {last_end}: a tail left by a chunk never finalised",
                    chunk=number)
    return count


def _metadata_end(report: VerifyReport, number: int, data: Any, data_size: int) -> int:
    """Where the events may start: after the metadata block, when its header reads."""
    header = data.read(_METADATA_HEADER)
    if len(header) < _METADATA_HEADER:
        report._add("unreadable", f"{number}.bin is too short for its metadata block header",
                    chunk=number)
        return 0
    tag, length = (int(value) for value in _ENTRY.unpack(header))
    if tag != _METADATA_TAG or _METADATA_HEADER + length > data_size:
        report._add("unreadable", f"{number}.bin does not start with a metadata block",
                    chunk=number)
        return 0
    return _METADATA_HEADER + length


def _index_entries(index: Any) -> Iterator[tuple[int, int]]:
    """The index's entries, read a block at a time (a trailing partial entry is left out)."""
    while block := index.read(_INDEX_BLOCK_ENTRIES * _ENTRY.size):
        whole = len(block) - len(block) % _ENTRY.size
        yield from _ENTRY.iter_unpack(block[:whole])


# Events parsed per call into the reader: the progress line moves between calls.
_PARSE_BATCH = 8192


def _parse_events(report: VerifyReport, number: int, count: int, index: Any,
                  parser: _EventParser, tally: _Tally, data_size: int) -> None:
    """Parses the chunk's events. Those that do not read and name bytes past the end of the
    data file are reported already; any other that does not read is unreadable."""
    for first in range(0, count, _PARSE_BATCH):
        batch = min(_PARSE_BATCH, count - first)
        unparsed = 0
        for entry, was_read, why in parser.failures(number, first, batch):
            unparsed += 1
            if was_read:
                report._add("unparsable", f"entry {entry} does not parse: {why}", chunk=number,
                            entry=entry)
            elif not _past_end(index, entry, data_size):
                report._add("unreadable", f"entry {entry} cannot be read: {why}", chunk=number,
                            entry=entry)
        report.parsed += batch - unparsed
        tally.within_chunk(data_size * (first + batch) // count)


def _past_end(index: Any, entry: int, data_size: int) -> bool:
    offset, length = _ENTRY.unpack(os.pread(index.fileno(), _ENTRY.size, entry * _ENTRY.size))
    return bool(offset + length > data_size)


def _read_event(report: VerifyReport, number: int, entry: int, data: Any, offset: int,
                length: int) -> None:
    """Reads an event the reader cannot reach (a chunk after a gap), so a read error is found."""
    try:
        data.seek(offset)
        data.read(length)
    except OSError as error:
        report._add("unreadable", f"entry {entry} cannot be read: {error.strerror}",
                    chunk=number, entry=entry)


def _check_record_counts(report: VerifyReport, counts: dict[int, int]) -> None:
    """A period that ended cleanly gives each of its chunks' counts exactly. One that did not
    (the server stopped without ending it) was last written a few seconds before the end, after
    the events it counts had reached the disk, so its counts may only fall short of the index."""
    assert report.record is not None
    recorded: dict[int, tuple[int, bool]] = {}  # chunk: (events, exact)
    for period in report.record["periods"]:
        if not isinstance(period, dict):
            report._add("unreadable", "record.json holds a period that is not an object")
            continue
        exact = period.get("ended") == "clean"
        for chunk in period.get("chunks", []):
            try:
                number, events = int(chunk["number"]), int(chunk["events"])
            except (KeyError, TypeError, ValueError):
                report._add("unreadable", f"record.json lists a chunk without a number and an "
                            f"event count: {chunk!r}")
                continue
            before, _ = recorded.get(number, (0, True))
            recorded[number] = (before + events, exact)
    for number, (events, exact) in sorted(recorded.items()):
        on_disk = counts.get(number)
        if on_disk is None:
            report._add("count_mismatch", f"record.json lists chunk {number} with {events} "
                        f"events, but the chunk is not there", chunk=number)
        elif on_disk < events or (exact and on_disk != events):
            report._add("count_mismatch", f"record.json gives chunk {number} {events} events, "
                        f"its index holds {on_disk}", chunk=number)
