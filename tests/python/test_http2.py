"""HTTP/2 with prior knowledge on the service's port: the same router, the same answers as
HTTP/1.1."""

from __future__ import annotations

import os

import httpx
import pytest
from api_support import METADATA, Api, api, root, start_server  # noqa: F401


@pytest.fixture
def clients(api):
    with httpx.Client(base_url=api.base, http1=False, http2=True, timeout=10) as http2, \
            httpx.Client(base_url=api.base, timeout=10) as http1:
        yield http1, http2


@pytest.mark.parametrize(
    "method, path, kwargs, status",
    [
        ("GET", "/acq/list", {}, 200),
        ("GET", "/acq/show", {"params": {"name": "run1", "len": "true"}}, 200),
        ("GET", "/acq/show", {"params": {"name": "missing"}}, 400),
        ("GET", "/acq/show", {}, 400),  # rejected before the handler, plain text
        ("PUT", "/board/raw", {"json": {"packages": [1]}}, 422),
        ("DELETE", "/acq/list", {}, 405),
        ("GET", "/the/route/does/not/matter", {}, 404),
    ],
)
def test_http2_and_http1_give_the_same_answer(api, clients, method, path, kwargs, status):
    assert api.create("run1").status_code == 200
    http1, http2 = clients
    one = http1.request(method, path, **kwargs)
    two = http2.request(method, path, **kwargs)
    assert (one.http_version, two.http_version) == ("HTTP/1.1", "HTTP/2")
    assert one.status_code == status
    assert (two.status_code, two.content) == (one.status_code, one.content)
    for field in ("content-type", "allow"):
        assert two.headers.get(field) == one.headers.get(field)


def test_large_bodies_cross_http2_both_ways(api, clients):
    """Several megabytes up and down: flow control on both sides keeps the transfer going."""
    http1, http2 = clients
    assert api.create("run1").status_code == 200
    data = os.urandom(3 * 1024 * 1024)
    locator = {"acquisition": "run1", "type": "pedestals_calibration"}
    stored = http2.put("/acq/misc-data", params=locator, content=data)
    assert (stored.status_code, stored.json()) == (200, None)
    assert http1.get("/acq/misc-data", params=locator).content == data
    assert http2.get("/acq/misc-data", params=locator).content == data


def test_one_http2_connection_carries_many_requests(api, clients):
    http1, http2 = clients
    names = {f"run{i}" for i in range(20)}
    for name in names:
        created = http2.post("/acq", params={"name": name}, json={"metadata": METADATA})
        assert created.status_code == 200
    listed = http2.get("/acq/list").json()["acquisitions"]
    assert set(listed) == names
    assert listed == http1.get("/acq/list").json()["acquisitions"]
