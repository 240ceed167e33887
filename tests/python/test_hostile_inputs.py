"""Hostile and clumsy inputs to a server running in a subprocess: metadata YAML that would crash
or exhaust it, FIFOs where acquisition files belong, and client mistakes that must answer 4xx.

Each row is self-contained: `setup(root, api)` prepares the output directory or the server,
`request(api)` sends the one hostile request, then the row's answer is checked, and the server
must still answer a normal request with its resident memory bounded.
"""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from typing import Callable

import pytest
from api_support import METADATA, Api, error_of, free_port, wait_until

# Growth of the server's resident memory allowed across one row.
RSS_GROWTH_LIMIT = 200 * 1024 * 1024
# Address-space cap of the server process: a regression fails the row instead of the machine.
ADDRESS_SPACE_LIMIT = 4 * 1024 * 1024 * 1024

SERVER_SCRIPT = textwrap.dedent(
    """\
    import resource, sys
    limit = int(sys.argv[3])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import veskdaq_rs
    server = veskdaq_rs.Server(("127.0.0.1", int(sys.argv[1])), sys.argv[2])
    server.start()
    sys.stdin.read()  # until the test closes the pipe
    server.stop()
    """
)

PARAMS = "params: {model: kelvicv3, channels: 8, windows: 4, samples: 32}\n"


class ServerProcess:
    """A veskdaq_rs.Server serving `root` in a child process, with the `address` of an Api."""

    def __init__(self, root):
        self.address = ("127.0.0.1", free_port())
        self.log = open(root.parent / "server.log", "wb")
        self.process = subprocess.Popen(
            [sys.executable, "-c", SERVER_SCRIPT, str(self.address[1]), str(root),
             str(ADDRESS_SPACE_LIMIT)],
            stdin=subprocess.PIPE, stdout=self.log, stderr=subprocess.STDOUT,
        )
        if not wait_until(self.accepts, timeout=20):
            self.stop()
            raise AssertionError("the server did not start")

    def accepts(self):
        if self.process.poll() is not None:
            return True  # gone: the caller's checks report it
        with socket.socket() as probe:
            return probe.connect_ex(self.address) == 0

    def rss(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("server process is gone")

    def stop(self):
        self.process.stdin.close()
        if self.process.poll() is None:
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def billion_laughs(levels=9):
    """About 600 bytes standing for 10**levels nodes once every alias is expanded."""
    lines = ["  l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]"]
    for level in range(1, levels):
        aliases = ", ".join([f"*l{level - 1}"] * 10)
        lines.append(f"  l{level}: &l{level} [{aliases}]")
    return PARAMS + "registers:\n" + "\n".join(lines) + "\n"


def make_acquisition(root, name="run1"):
    (root / name).mkdir()
    (root / name / "metadata.yml").write_text(METADATA)
    return root / name


def fifo_as(relative):
    """A setup that puts a FIFO at `relative` inside acquisition run1 (metadata.yml included)."""

    def setup(root, api):
        directory = make_acquisition(root)
        path = directory / relative
        if path.exists():
            path.unlink()
        os.mkfifo(path)

    return setup


def connected_udp(root, api):
    """Connects UDP to a silent board address; the request then reconnects with the same."""
    board = ("127.0.0.1", free_port(socket.SOCK_DGRAM))
    receiver = ("127.0.0.1", free_port(socket.SOCK_DGRAM))
    api.addresses = {"board": "%s:%d" % board, "receiver": "%s:%d" % receiver}
    assert api("PUT", "/connection/udp", params=api.addresses).status_code == 200


def nothing(root, api):
    pass


@dataclass
class Row:
    name: str
    setup: Callable
    request: Callable
    status: int
    error_id: int | None  # None for a success, whose body is then null


def create_with(metadata):
    return lambda api: api("POST", "/acq", params={"name": "hostile"}, json={"metadata": metadata})


ROWS = [
    # Metadata YAML: refused as invalid metadata before anything is built or written.
    Row("yaml alias cycle", nothing, create_with(PARAMS + "registers: &r {a: *r}\n"), 400, 1),
    Row("yaml billion laughs", nothing, create_with(billion_laughs()), 400, 1),
    Row("yaml nested 100000 deep", nothing,
        create_with(PARAMS + "registers: {a: " + "[" * 100000 + "]" * 100000 + "}\n"), 400, 1),
    # FIFOs where regular files belong: refused at once, no pool thread waits for a writer.
    Row("fifo as metadata.yml", fifo_as("metadata.yml"),
        lambda api: api.show("run1", metadata=True), 500, 0),
    Row("fifo as chunk files", lambda root, api: [fifo_as("0.bin")(root, api),
                                                 os.mkfifo(root / "run1" / "0.idx")],
        lambda api: api("GET", "/acq/event", params={"acquisition": "run1", "index": 0}), 400, 10),
    Row("fifo as misc data read", fifo_as("readout_metadata"),
        lambda api: api("GET", "/acq/misc-data",
                        params={"acquisition": "run1", "type": "readout_metadata"}), 500, 0),
    Row("fifo as misc data write", fifo_as("readout_metadata"),
        lambda api: api("PUT", "/acq/misc-data", data=b"x",
                        params={"acquisition": "run1", "type": "readout_metadata"}), 500, 0),
    # Client mistakes: the endpoint's own 4xx error, not a server failure.
    Row("move to a missing parent", lambda root, api: make_acquisition(root),
        lambda api: api("PUT", "/acq/move",
                        params={"source_name": "run1", "dest_name": "missing/run1"}), 400, 1),
    Row("move to an over-long name", lambda root, api: make_acquisition(root),
        lambda api: api("PUT", "/acq/move",
                        params={"source_name": "run1", "dest_name": "x" * 300}), 400, 1),
    Row("udp board port 0", nothing,
        lambda api: api("PUT", "/connection/udp",
                        params={"board": "127.0.0.1:0", "receiver": "127.0.0.1:0"}), 400, 1),
    Row("udp reconnect with the same addresses", connected_udp,
        lambda api: api("PUT", "/connection/udp", params=api.addresses), 200, None),
]


@pytest.mark.parametrize("row", ROWS, ids=[row.name for row in ROWS])
def test_hostile_input(tmp_path, row):
    root = tmp_path / "root"
    root.mkdir()
    server = ServerProcess(root)
    try:
        with Api(server) as api:
            row.setup(root, api)
            before = server.rss()
            response = row.request(api)
            if row.error_id is None:
                assert (response.status_code, response.json()) == (row.status, None)
            else:
                assert error_of(response)[:2] == (row.status, row.error_id)
            # Still serving, with memory bounded.
            assert api("GET", "/acq/list").status_code == 200
            assert api.create("normal").status_code == 200
            assert api("GET", "/connection/info").status_code == 200
            assert server.rss() - before < RSS_GROWTH_LIMIT
        assert server.process.poll() is None
    finally:
        server.stop()


def test_fifos_do_not_exhaust_the_blocking_pool(tmp_path):
    """More FIFO reads at once than the pool has threads: each is refused, none holds a thread."""
    root = tmp_path / "root"
    root.mkdir()
    for n in range(24):
        directory = make_acquisition(root, f"run{n + 1}")
        os.unlink(directory / "metadata.yml")
        os.mkfifo(directory / "metadata.yml")
    server = ServerProcess(root)
    try:
        with Api(server) as api:
            response = api("GET", "/acq/show-all", params={"metadata": "true"})
            assert error_of(response)[:2] == (500, 0)
            for n in range(24):
                assert error_of(api.show(f"run{n + 1}", metadata=True))[:2] == (500, 0)
            assert wait_until(lambda: api("GET", "/acq/list").status_code == 200)
            assert api("GET", "/server/debug-info").status_code == 200
    finally:
        server.stop()
