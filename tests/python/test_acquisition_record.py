"""The record a recording keeps (record.json), read back through the reader and the API after a
recording from a simulated board over loopback."""

from __future__ import annotations

import pytest

import veskacq
import veskdaq_rs
from api_support import api, connect_udp, root, wait_until  # noqa: F401
from test_simulated_board import start_recording, stored_count
from veskdaq_tools.demo import flush_held_event
from veskdaq_tools.sim import BoardSimulator

COUNT = 2000


def test_the_record_shows_the_data_format_counters_and_a_register_write(api, root):
    with BoardSimulator(("127.0.0.1", 0), model="kelvicv3", seed=5) as board:
        start_recording(api, board, "run")
        assert board.stream(COUNT // 2, 20_000.0)[0] == COUNT // 2
        assert api("PUT", "/board/raw", json={"packages": ["AE07BEEF"]}).status_code == 200
        assert board.stream(COUNT // 2, 20_000.0)[0] == COUNT // 2
        flush_held_event(api, board)
        assert wait_until(lambda: stored_count(api, "run") == COUNT, timeout=30)
        assert api.set_output().status_code == 200
        sent_bytes = sum(len(board.event(n)) for n in range(COUNT))

    acquisition = veskacq.Acquisition(str(root / "run"))
    record = acquisition.record
    assert record["format"] == 1
    assert set(record["server"]) >= {"version", "host"}
    [period] = record["periods"]
    assert period["ended"] == "clean"
    assert period["data_format"] == {"model": "kelvicv3",
                                     "events": board.event_stop_word.hex(),
                                     "answers": board.answer_stop_word.hex()}
    assert period["connection"]["connection_type"] == "udp"
    assert sum(chunk["events"] for chunk in period["chunks"]) == len(acquisition) == COUNT
    counters = period["counters"]
    assert counters["stored"] == {"events": COUNT, "bytes": sent_bytes}
    assert counters["events_cut"] == COUNT
    assert all(v == 0 for v in counters["dropped"]["events"].values())
    assert all(v == 0 for v in counters["dropped"]["bytes"].values())
    writes = [c for c in period["board_commands"] if c["kind"] == "write"]
    assert [w["packages"] for w in writes] == [["AE07BEEF"]]
    assert writes[0]["client"].startswith("127.0.0.1:")
    # The API answers the same document.
    shown = api.show("run", record=True).json()
    assert shown["record"] == record


def test_an_acquisition_without_a_record_and_a_damaged_one(api, root):
    assert api.create("old").status_code == 200
    acquisition = veskacq.Acquisition(str(root / "old"))
    assert acquisition.record is None
    assert api.show("old", record=True).json()["record"] is None
    (root / "old" / "record.json").write_text('{"periods": [')
    with pytest.raises(veskacq.CorruptAcquisitionError, match="record.json is not valid JSON"):
        acquisition.record
    # Listing, the chunks and the reader are not disturbed by the file.
    assert veskacq.is_acquisition(str(root / "old"))
    assert len(acquisition) == 0
    assert api("GET", "/acq/list").json()["acquisitions"] == ["old"]


def test_the_durability_policy_is_checked(tmp_path):
    for policy in ("periodic", "never"):
        veskdaq_rs.Server(("127.0.0.1", 0), str(tmp_path), durability=policy)
    with pytest.raises(ValueError, match="durability must be"):
        veskdaq_rs.Server(("127.0.0.1", 0), str(tmp_path), durability="sometimes")
