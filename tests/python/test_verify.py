"""veskacq.verify and veskdaq-verify: a demo recording passes; each kind of damage, made to a
small acquisition on disk, fails and is named with its chunk and entry."""

import json
import struct
import subprocess
import sys
from pathlib import Path

import pytest
import veskacq
from veskdaq_tools import demo, verify_cli

from api_support import free_port
from reader_acquisitions import INDEX_ENTRY, tavikv3_event, tavikv3_params, write_acquisition

EVENT = tavikv3_event([(c, w, [c + w + n for n in range(4)]) for w in (1, 2) for c in range(4)])


def _acquisition(tmp_path, chunks=3, events=4):
    return write_acquisition(tmp_path / "run", tavikv3_params(), [[EVENT] * events] * chunks)


def _set_entry(path, chunk, entry, offset=None, length=None):
    index = bytearray((path / f"{chunk}.idx").read_bytes())
    old_offset, old_length = INDEX_ENTRY.unpack_from(index, entry * INDEX_ENTRY.size)
    INDEX_ENTRY.pack_into(index, entry * INDEX_ENTRY.size,
                          old_offset if offset is None else offset,
                          old_length if length is None else length)
    (path / f"{chunk}.idx").write_bytes(index)


def _entry(path, chunk, entry):
    return INDEX_ENTRY.unpack_from((path / f"{chunk}.idx").read_bytes(), entry * INDEX_ENTRY.size)


def _record(path, counts, ended="clean"):
    (path / "record.json").write_text(json.dumps({
        "format": 1, "server": {"version": "test", "host": "here"},
        "periods": [{"start": "2027-01-01T00:00:00Z", "end": "2027-01-01T00:01:00Z",
                     "ended": ended, "connection": "udp", "data_format": {"model": "tavikv3"},
                     "chunks": [{"number": n, "events": e} for n, e in enumerate(counts)],
                     "counters": {"dropped": {"bytes": {"gap": 0}}}, "board_commands": []}]}))


def _past_end(path):
    _set_entry(path, 1, 2, length=1 << 20)


def _overlap(path):
    _set_entry(path, 1, 2, offset=_entry(path, 1, 1)[0] + 2)


def _gap(path):
    (path / "1.bin").unlink()
    (path / "1.idx").unlink()


def _unfinished_tail(path):
    with open(path / "2.bin", "ab") as data:  # a crashed chunk: pre-allocated, zero-filled
        data.truncate((path / "2.bin").stat().st_size + 4096)


def _count_mismatch(path):
    _record(path, [4, 5, 4])


def _unparsable(path):
    _set_entry(path, 0, 1, length=_entry(path, 0, 1)[1] - 3)  # not a whole tavikv3 event


# (damage, the kind named, its chunk, its entry)
DAMAGES = [
    (_past_end, "past_end", 1, 2),
    (_overlap, "overlap", 1, 2),
    (_gap, "chunk_gap", 2, None),
    (_unfinished_tail, "unfinished_tail", 2, None),
    (_count_mismatch, "count_mismatch", 1, None),
    (_unparsable, "unparsable", 0, 1),
]


def test_an_intact_acquisition_with_its_record_passes(tmp_path):
    path = _acquisition(tmp_path)
    _record(path, [4, 4, 4])
    seen = []
    report = veskacq.verify(path, progress=lambda done, total: seen.append((done, total)))
    assert report.ok and report.problems == []
    total = sum((path / f"{n}.bin").stat().st_size for n in range(3))
    assert seen[-1] == (total, total) and seen == sorted(seen)
    assert (report.chunks, report.events, report.parsed) == (3, 12, 12)
    assert report.bytes == 12 * len(EVENT) and report.record["format"] == 1


@pytest.mark.parametrize("damage, kind, chunk, entry", DAMAGES, ids=[d[1] for d in DAMAGES])
def test_each_damage_fails_and_is_named(tmp_path, capsys, damage, kind, chunk, entry):
    path = _acquisition(tmp_path)
    damage(path)
    report = veskacq.verify(path)
    assert not report.ok
    assert [(p.kind, p.chunk, p.entry) for p in report.problems] == [(kind, chunk, entry)]

    assert verify_cli.main(["--json", str(path)]) == 1
    listed = json.loads(capsys.readouterr().out)
    assert listed["ok"] is False
    [problem] = listed["acquisitions"][0]["problems"]
    assert (problem["kind"], problem["chunk"], problem["entry"]) == (kind, chunk, entry)

    assert verify_cli.main([str(path)]) == 1
    assert f"{kind}: chunk {chunk}" in capsys.readouterr().out


@pytest.mark.parametrize("ended, counts, ok", [
    ("interrupted", [4, 4, 2], True),  # last written a moment before the crash
    ("interrupted", [4, 4, 5], False),  # counts events the index does not hold
    ("clean", [4, 4, 2], False),
])
def test_record_of_a_period_that_did_not_end_may_only_fall_short(tmp_path, ended, counts, ok):
    path = _acquisition(tmp_path)
    _record(path, counts, ended)
    report = veskacq.verify(path)
    assert report.ok is ok
    assert [(p.kind, p.chunk) for p in report.problems] == ([] if ok else [("count_mismatch", 2)])


def test_unreadable_files_and_damage_that_would_fill_memory_are_named(tmp_path):
    path = _acquisition(tmp_path, chunks=2)
    (path / "record.json").write_text("{not json")
    with open(path / "0.idx", "ab") as index:  # a torn last entry
        index.write(b"\x01\x02\x03")
    many = INDEX_ENTRY.pack(8, 1 << 31) * (veskacq._verify.MAX_PROBLEMS_PER_KIND + 50)
    (path / "1.idx").write_bytes(many)  # every entry past the end: listed up to a bound
    report = veskacq.verify(path)
    kinds = report.problem_counts()
    assert kinds["unreadable"] == 2 and kinds["past_end"] == len(many) // INDEX_ENTRY.size
    assert len([p for p in report.problems if p.kind == "past_end"]) == \
        veskacq._verify.MAX_PROBLEMS_PER_KIND
    assert veskacq.verify(tmp_path / "nowhere").problems[0].kind == "unreadable"


def test_demo_recording_passes_and_summary_reads_in_one_screen(tmp_path, capsys):
    assert demo.main(["--events", "2000", "--output", str(tmp_path), "--port", str(free_port()),
                      "--csv-events", "0"]) == 0
    capsys.readouterr()
    [path] = [p.parent for p in tmp_path.glob("acquisitions/*/metadata.yml")]
    assert verify_cli.main([str(path)]) == 0
    out = capsys.readouterr().out
    assert f"{path}: OK" in out and "2,000 events" in out and len(out.splitlines()) < 25
    assert "ended clean" in out and "model kelvicv3" in out and "stored 2,000 events" in out
    assert "nothing dropped while recording" in out
    report = veskacq.verify(path)
    assert report.ok and report.events == report.parsed == 2000


def test_script_exit_status_is_for_all_paths(tmp_path, capsys):
    installed = Path(sys.executable).parent / "veskdaq-verify"
    result = subprocess.run([str(installed), "--version"], capture_output=True, text=True,
                            timeout=60)
    assert (result.returncode, result.stdout) == (0, f"veskdaq-verify {veskacq.__version__}\n")
    good = _acquisition(tmp_path)
    bad = write_acquisition(tmp_path / "bad", tavikv3_params(), [[EVENT], [EVENT]])
    (bad / "0.idx").write_bytes(struct.pack("<II", 8, 1 << 30))
    assert verify_cli.main([str(good)]) == 0
    assert verify_cli.main([str(good), str(bad)]) == 1
    out = capsys.readouterr().out
    assert f"{good}: OK" in out and f"{bad}: DAMAGED" in out
