"""Shared pieces of the HTTP API tests: a live server on loopback, a small client, a board."""

from __future__ import annotations

import socket
import time

import pytest
import requests
import veskdaq_rs
from veskdaq_tools.client_auth import bearer_headers
from veskdaq_tools.sim import BoardSimulator

METADATA = """\
params:
  model: kelvicv3
  channels: 8
  windows: 4
  samples: 32
registers:
  gain: 3
"""

EVENT_STOP_WORD = "facefeed"
ANSWER_STOP_WORD = "cafe"


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Api:
    """Requests against one server; every call returns the `requests` response."""

    def __init__(self, server, secret=None, *, ca_file=None):
        host, port = server.address
        self.server = server
        self.base = f"{'https' if ca_file else 'http'}://{host}:{port}"
        self.session = requests.Session()
        self.session.headers.update(bearer_headers(secret))
        if ca_file:
            self.session.verify = str(ca_file)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.session.close()

    def __call__(self, method, path, *, timeout=10, **kwargs):
        return self.session.request(method, self.base + path, timeout=timeout, **kwargs)

    def create(self, name, metadata=METADATA):
        return self("POST", "/acq", params={"name": name}, json={"metadata": metadata})

    def set_output(self, name=None):
        return self("PUT", "/acq/output", params={} if name is None else {"name": name})

    def show(self, name, **flags):
        params = {"name": name, **{k: str(v).lower() for k, v in flags.items()}}
        return self("GET", "/acq/show", params=params)

    def set_data_format(self, model="kelvicv3", events=EVENT_STOP_WORD, answers=ANSWER_STOP_WORD):
        return self(
            "PUT", "/server/data-format",
            params={"model": model, "events": events, "answers": answers},
        )


def start_server(output, **options):
    server = veskdaq_rs.Server(("127.0.0.1", free_port()), str(output), **options)
    server.start()
    return server


@pytest.fixture
def root(tmp_path):
    path = tmp_path / "root"
    path.mkdir()
    return path


@pytest.fixture
def api(root):
    server = start_server(root)
    client = Api(server)
    yield client
    client.session.close()
    server.stop()


@pytest.fixture
def board():
    with BoardSimulator(("127.0.0.1", 0)) as sim:
        yield sim


def connect_udp(api, board):
    """Connects the server to `board`, which then streams to the server's receive socket."""
    host, port = board.address
    receiver = ("127.0.0.1", free_port(socket.SOCK_DGRAM))
    response = api(
        "PUT", "/connection/udp",
        params={"board": f"{host}:{port}", "receiver": f"{receiver[0]}:{receiver[1]}"},
    )
    assert (response.status_code, response.json()) == (200, None)
    board.receiver = receiver
    return receiver


def error_of(response):
    """(status, error_id, message) of an error answer."""
    assert response.headers["Content-Type"] == "application/json"
    body = response.json()
    assert list(body) == ["error_id", "message"]
    return response.status_code, body["error_id"], body["message"]


def wait_until(predicate, timeout=5.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()
