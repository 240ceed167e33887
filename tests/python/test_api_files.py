"""Files under the output directory, as a live server meets them: symbolic links placed inside
an acquisition or swapped in for the output directory reach nothing outside it, an output
directory that goes away while recording is noticed, a full disk leaves no broken acquisition
and no damaged calibration, and names that are not UTF-8 are refused."""

from __future__ import annotations

import contextlib
import os
import resource
import signal
import subprocess

import pytest
import yaml
from api_support import (  # noqa: F401
    METADATA,
    Api,
    api,
    board,
    connect_udp,
    error_of,
    root,
    start_server,
    wait_until,
)


def snapshot(directory):
    return sorted(
        (str(path.relative_to(directory)), path.read_bytes() if path.is_file() else None)
        for path in directory.rglob("*")
    )


@pytest.fixture
def outside(tmp_path):
    """An acquisition "victim" outside the output directory, with one event and a secret."""
    victim = tmp_path / "outside" / "victim"
    victim.mkdir(parents=True)
    (victim / "metadata.yml").write_text(METADATA)
    (victim / "timing_calibration").write_bytes(b"secret")
    (victim / "0.bin").write_bytes(b"\x01\x00\x00\x00\x00\x00\x00\x00EVENT")
    (victim / "0.idx").write_bytes(b"\x08\x00\x00\x00\x05\x00\x00\x00")
    return tmp_path / "outside"


def console(capfd):
    """What the server logged to the console since the last call."""
    captured = capfd.readouterr()
    return captured.out + captured.err


def event_count(api, name):
    return api.show(name, len=True).json()["len"]


def test_links_inside_an_acquisition_reach_nothing_outside(api, root, outside):
    api.create("run1")
    before = snapshot(outside)
    run1 = root / "run1"
    victim = outside / "victim"
    os.symlink(victim / "timing_calibration", run1 / "timing_calibration")
    os.symlink("../../outside/victim/timing_calibration", run1 / "readout_metadata")
    os.symlink(victim / "0.bin", run1 / "0.bin")
    os.symlink("../../outside/victim/0.idx", run1 / "0.idx")

    # A link the server does not follow is no misc data of that kind.
    for kind in ("timing_calibration", "readout_metadata"):
        response = api("GET", "/acq/misc-data", params={"acquisition": "run1", "type": kind})
        assert error_of(response)[:2] == (400, 1), kind
    response = api("GET", "/acq/event", params={"acquisition": "run1", "index": 0})
    assert error_of(response)[:2] == (400, 10)
    assert api.show("run1", len=True, chunk_count=True).json()["len"] == 0
    # An upload replaces the link with a file of its own.
    response = api("PUT", "/acq/misc-data", data=b"new",
                   params={"acquisition": "run1", "type": "timing_calibration"})
    assert response.status_code == 200
    assert not (run1 / "timing_calibration").is_symlink()
    assert (run1 / "timing_calibration").read_bytes() == b"new"
    assert snapshot(outside) == before


def test_a_swapped_output_directory_redirects_nothing(tmp_path, outside):
    root = tmp_path / "root"
    root.mkdir()
    server = start_server(root)
    try:
        with Api(server) as api:
            assert api.create("run1").status_code == 200
            before = snapshot(outside)
            os.rename(root, tmp_path / "moved-root")
            os.symlink(outside, root)

            assert api("GET", "/acq/list").json() == {"acquisitions": ["run1"]}
            assert error_of(api.show("victim", metadata=True))[:2] == (400, 9)
            misc = {"acquisition": "victim", "type": "timing_calibration"}
            assert error_of(api("GET", "/acq/misc-data", params=misc))[:2] == (400, 9)
            assert error_of(api("PUT", "/acq/misc-data", params=misc, data=b"x"))[:2] == (400, 9)
            assert error_of(api("DELETE", "/acq", params={"name": "victim"}))[:2] == (400, 8)
            assert api.create("run2").status_code == 200
            assert api("PUT", "/acq/move",
                       params={"source_name": "run1", "dest_name": "run3"}).status_code == 200
            assert api("DELETE", "/acq", params={"name": "run2"}).status_code == 200
        assert snapshot(outside) == before
        assert sorted(os.listdir(tmp_path / "moved-root")) == ["run3"]
    finally:
        server.stop()


@pytest.mark.parametrize("how", ["deleted", "renamed"])
def test_an_output_that_goes_away_is_no_output(api, board, root, capfd, how):
    connect_udp(api, board)
    api.set_data_format()
    api.create("run1")
    api.set_output("run1")
    board.send_events(20, 64, rate=2000)
    assert wait_until(lambda: event_count(api, "run1") == 20)

    if how == "deleted":
        subprocess.run(["rm", "-rf", str(root / "run1")], check=True)
    else:
        os.rename(root / "run1", root / "elsewhere")
    assert api("GET", "/acq/output").json() == {"name": None}
    board.send_events(50, 64, rate=2000)
    assert wait_until(lambda: "is gone" in console(capfd))
    board.send_events(50, 64, rate=2000)
    assert not (root / "run1").exists()
    if how == "renamed":
        assert api.show("elsewhere", len=True).json()["len"] == 20
    # One clear line, not one per batch.
    assert "is gone" not in console(capfd)
    assert api("GET", "/acq/output").json() == {"name": None}


def test_a_move_through_the_api_is_followed_by_the_output(api, board, root):
    connect_udp(api, board)
    api.set_data_format()
    api.create("run1")
    api.set_output("run1")
    board.send_events(10, 64, rate=2000)
    assert wait_until(lambda: event_count(api, "run1") == 10)
    assert api("PUT", "/acq/move",
               params={"source_name": "run1", "dest_name": "run2"}).status_code == 200
    assert api("GET", "/acq/output").json() == {"name": "run2"}
    board.send_events(10, 64, rate=2000)
    assert wait_until(lambda: event_count(api, "run2") == 20), event_count(api, "run2")


@contextlib.contextmanager
def small_file_system(directory):
    """Yields fill() and empty(): a 1 MiB tmpfs filled up where the test may mount one,
    otherwise a file-size limit on this process (which runs the server) that fails writes
    with EFBIG the way a full disk fails them with ENOSPC."""
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(directory)],
                             capture_output=True).returncode == 0
    previous_limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    previous_signal = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    filler = directory / ".filler"

    def fill():
        if not mounted:
            resource.setrlimit(resource.RLIMIT_FSIZE, (4, previous_limit[1]))
            return
        with open(filler, "wb", buffering=0) as out:
            with contextlib.suppress(OSError):
                while True:
                    out.write(b"f" * 4096)
            with contextlib.suppress(OSError):
                while True:
                    out.write(b"f")

    def empty():
        resource.setrlimit(resource.RLIMIT_FSIZE, previous_limit)
        filler.unlink(missing_ok=True)

    try:
        yield fill, empty
    finally:
        empty()
        signal.signal(signal.SIGXFSZ, previous_signal)
        if mounted:
            subprocess.run(["umount", "-l", str(directory)], check=False)


def test_a_full_disk_breaks_no_acquisition_and_no_calibration(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    with small_file_system(root) as (fill, empty):
        server = start_server(root)  # holds the small file system, mounted first
        try:
            with Api(server) as api:
                assert api.create("run1").status_code == 200
                locator = {"acquisition": "run1", "type": "pedestals_calibration"}
                old = os.urandom(3000)
                assert api("PUT", "/acq/misc-data", params=locator, data=old).status_code == 200
                fill()
                assert error_of(api.create("run2"))[:2] == (500, 0)
                response = api("PUT", "/acq/misc-data", params=locator, data=os.urandom(600_000))
                assert error_of(response)[:2] == (500, 0)
                empty()
                # Nothing half-made is left, and the old calibration is whole.
                assert sorted(os.listdir(root)) == ["run1"]
                assert sorted(os.listdir(root / "run1")) == ["metadata.yml",
                                                             "pedestals_calibration"]
                assert api("GET", "/acq/misc-data", params=locator).content == old
                assert api.create("run2").status_code == 200
                written = yaml.safe_load((root / "run2" / "metadata.yml").read_text())
                assert written["registers"] == {"gain": 3}
                assert sorted(api("GET", "/acq/list").json()["acquisitions"]) == ["run1", "run2"]
        finally:
            server.stop()


@pytest.mark.parametrize("name", [b"run\xff", b"day\xc3(", b"\xed\xa0\x80"])
def test_names_that_are_not_utf8_are_refused(api, root, name):
    assert error_of(api("POST", "/acq", params={"name": name}, json={"metadata": METADATA})) == (
        400, 8, "acquisition name is invalid")
    assert os.listdir(root) == []
    assert error_of(api("GET", "/acq/show", params={"name": name}))[:2] == (400, 9)
    assert api("GET", "/acq/list").json() == {"acquisitions": []}
