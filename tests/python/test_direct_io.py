"""How event data reaches the chunk files (`direct_io`): the setting is checked, and a recording
from a simulated board over loopback gives the same files on either path, read while it is
being written. The acquisitions go below the build tree, on the disk, since the test's
temporary directory may be tmpfs, which takes no direct I/O."""

from __future__ import annotations

import shutil
import uuid
from pathlib import Path

import pytest

import veskacq
import veskdaq_rs
from api_support import Api, free_port, wait_until
from test_simulated_board import start_recording, stored_count
from veskdaq_tools.sim import BoardSimulator

COUNT = 3000
ON_DISK = Path(__file__).resolve().parents[2] / "build" / "python-direct-io"


@pytest.fixture
def disk_root():
    path = ON_DISK / uuid.uuid4().hex
    path.mkdir(parents=True)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_the_setting_is_checked(tmp_path):
    for mode in ("auto", "off"):
        veskdaq_rs.Server(("127.0.0.1", 0), str(tmp_path), direct_io=mode)
    with pytest.raises(ValueError, match="direct_io must be"):
        veskdaq_rs.Server(("127.0.0.1", 0), str(tmp_path), direct_io="on")


def record(root: Path, mode: str) -> tuple[list[int], Path]:
    """Records COUNT events into root/run with `direct_io=mode`: the event counts a reader saw
    while the recording went on, and the acquisition."""
    root.mkdir()
    server = veskdaq_rs.Server(("127.0.0.1", free_port()), str(root), direct_io=mode)
    server.start()
    seen = []
    try:
        with Api(server) as api, BoardSimulator(("127.0.0.1", 0), model="kelvicv3",
                                                seed=11) as board:
            start_recording(api, board, "run")
            acquisition = veskacq.Acquisition(str(root / "run"))
            for third in range(1, 4):
                assert board.stream(COUNT // 3, 10_000.0)[0] == COUNT // 3
                assert wait_until(lambda: len(acquisition) == third * COUNT // 3, timeout=30)
                seen.append(len(acquisition))
            assert stored_count(api, "run") == COUNT
            assert api.set_output().status_code == 200
            for n in (0, COUNT // 2, COUNT - 1):
                assert acquisition.raw_event(n)["rawdata"] == board.event(n)
    finally:
        server.stop()
    return seen, root / "run"


def test_both_paths_store_the_same_files_and_readers_see_them_mid_recording(disk_root):
    direct_seen, direct = record(disk_root / "auto", "auto")
    buffered_seen, buffered = record(disk_root / "off", "off")
    # Each burst showed while the output was still recording into the open chunk.
    assert direct_seen == buffered_seen == [COUNT // 3, 2 * COUNT // 3, COUNT]
    for chunk in sorted(p.name for p in direct.glob("*.idx")):
        data = chunk.replace(".idx", ".bin")
        assert (direct / chunk).read_bytes() == (buffered / chunk).read_bytes()
        assert (direct / data).read_bytes() == (buffered / data).read_bytes()
    assert veskacq.verify(str(direct)).ok
