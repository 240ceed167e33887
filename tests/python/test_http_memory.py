"""Memory taken by HTTP requests is given back: after large answers and large request bodies, the
resident memory of a server in its own process returns near its idle size once the requests
are over, whichever runtime threads served them."""

from __future__ import annotations

import json
import os
import shutil
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from api_support import wait_until
from test_recording_load import MIB, RSS_MARGIN, ServerProcess


@pytest.fixture
def server(tmp_path):
    running = ServerProcess(tmp_path)
    yield running
    running.close()
    shutil.rmtree(running.output, ignore_errors=True)


def at_once(count, request):
    """`request(session)` from `count` clients at once, each on a connection of its own."""
    def one(_):
        with requests.Session() as session:
            return request(session)
    with ThreadPoolExecutor(count) as pool:
        return list(pool.map(one, range(count)))


def given_back(server, idle, what):
    """Waits until RSS is within RSS_MARGIN of `idle`; the figures are printed either way."""
    seen = [server.rss()]
    back = wait_until(lambda: seen.append(server.rss()) or seen[-1] - idle < RSS_MARGIN,
                      timeout=10, interval=0.25)
    print(f"{what}: RSS idle {idle / MIB:.1f} MiB, right after {seen[0] / MIB:.1f} MiB, "
          f"at the end {seen[-1] / MIB:.1f} MiB")
    assert back, (f"after {what} RSS stays at {seen[-1] / MIB:.1f} MiB, more than "
                  f"{RSS_MARGIN // MIB} MiB above its idle {idle / MIB:.1f} MiB")


def test_large_answers_and_bodies_give_their_memory_back(server):
    api = server.api
    base = f"http://{server.address[0]}:{server.address[1]}"
    assert api.create("run1").status_code == 200
    idle = server.rss()
    locator = {"acquisition": "run1", "type": "readout_metadata"}
    blob = os.urandom(20 * MIB)
    assert api("PUT", "/acq/misc-data", params=locator, data=blob).status_code == 200

    # 16 downloads of a 20 MB file at once.
    def download(session):
        return session.get(base + "/acq/misc-data", params=locator, timeout=60).content == blob
    assert all(at_once(16, download))
    given_back(server, idle, "16 downloads of 20 MB")

    # 8 JSON bodies of 22 MB at once: parsed whole before the handler finds no board.
    body = json.dumps({"packages": ["00ff" * 8] * (22_000_000 // 36)}).encode()
    assert len(body) >= 22_000_000

    def upload(session):
        return session.put(base + "/board/raw", data=body, timeout=60,
                           headers={"Content-Type": "application/json"}).status_code
    assert at_once(8, upload) == [409] * 8
    given_back(server, idle, "8 JSON bodies of 22 MB")
