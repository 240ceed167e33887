"""Request errors, framework rejections and the /server endpoints over HTTP."""

from __future__ import annotations

import os
import time

import pytest
import requests
from api_support import Api, api, error_of, root, start_server  # noqa: F401


@pytest.mark.parametrize(
    "method, path, kwargs, status, text",
    [
        ("GET", "/acq/show", {}, 400, "Failed to deserialize query string: missing field `name`"),
        ("GET", "/acq/event", {"params": {"acquisition": "a", "index": "-1"}}, 400,
         "Failed to deserialize query string"),
        ("GET", "/acq/show", {"params": {"name": "a", "len": "yes"}}, 400,
         "Failed to deserialize query string"),
        ("PUT", "/connection/serial", {"params": {"rts_cts": "true"}}, 400,
         "Failed to deserialize query string"),
        ("PUT", "/connection/d2xx", {"params": {"read_timeout_ms": "5"}}, 400,
         "Failed to deserialize query string: missing field `write_timeout_ms`"),
        ("PUT", "/connection/d3xx", {"params": {"timeouts": "5"}}, 400,
         "Failed to deserialize query string"),
        ("POST", "/acq", {"params": {"name": "a"}, "data": '{"metadata": ""}'}, 415,
         "Expected request with `Content-Type: application/json`"),
        ("POST", "/acq", {"params": {"name": "a"}, "data": "{",
                          "headers": {"Content-Type": "application/json"}}, 400,
         "Failed to parse the request body as JSON"),
        ("PUT", "/board/raw", {"json": {"packages": [1]}}, 422,
         "Failed to deserialize the JSON body into the target type"),
        ("GET", "/board/raw", {"json": {}}, 422,
         "Failed to deserialize the JSON body into the target type"),
    ],
)
def test_undecodable_requests_are_rejected_before_the_handler(api, method, path, kwargs, status,
                                                              text):
    response = api(method, path, **kwargs)
    assert response.status_code == status
    assert response.text.startswith(text)
    assert not response.headers["Content-Type"].startswith("application/json")


@pytest.mark.parametrize(
    "events, answers",
    [("facefee", "cafe"), ("facefeed", "cafg"), ("zz", ""), ("face feed", "ca")],
)
def test_data_format_with_bad_hex_is_invalid_arguments(api, events, answers):
    response = api.set_data_format(events=events, answers=answers)
    assert error_of(response) == (400, 1, "invalid arguments")
    # The packager stays unconfigured.
    assert error_of(api("PUT", "/connection/clear"))[:2] == (409, 4)


def test_data_format_accepts_upper_and_lower_case_and_empty_words(api):
    for events, answers in [("FACEfeed", "CAFE"), ("", "")]:
        response = api.set_data_format(events=events, answers=answers)
        assert (response.status_code, response.json()) == (200, None)


def test_debug_info(api, root):
    api.create("run1")
    started = time.monotonic()
    response = api("GET", "/server/debug-info")
    assert time.monotonic() - started >= 0.2
    assert response.status_code == 200
    info = response.json()
    assert list(info) == ["system", "disk_usage", "working_dir"]
    assert info["working_dir"] == str(root)
    assert info["disk_usage"] == (root / "run1" / "metadata.yml").stat().st_size
    system = info["system"]
    assert list(system) == [
        "name", "kernel_version", "os_version", "host_name", "disks", "cpus", "total_memory",
        "used_memory", "total_swap", "used_swap", "networks", "process", "up_time",
    ]
    assert system["kernel_version"] == os.uname().release
    assert system["host_name"] == os.uname().nodename
    assert len(system["cpus"]) == os.cpu_count()
    for cpu in system["cpus"]:
        assert list(cpu) == ["name", "brand", "vendor_id", "usage", "frequency"]
        assert 0 <= cpu["usage"] <= 100
    assert 0 < system["used_memory"] <= system["total_memory"]
    assert "lo" in system["networks"]
    process = system["process"]
    with open("/proc/self/comm") as comm:
        assert process["name"] == comm.read().strip()
    assert process["memory"] > 0 and 0 <= process["cpu_usage"] <= 100
    assert system["up_time"] >= process["run_time"] >= 0


def test_debug_info_with_a_missing_output_directory(tmp_path):
    server = start_server(tmp_path / "missing")
    try:
        with Api(server) as api:
            info = api("GET", "/server/debug-info").json()
        assert (info["disk_usage"], info["working_dir"]) == (0, str(tmp_path / "missing"))
    finally:
        server.stop()


def test_after_shutdown_worker_requests_fail_and_the_rest_still_answers(api):
    response = api("PUT", "/server/shutdown")
    assert (response.status_code, response.content) == (200, b"")
    assert api("GET", "/acq/list").json() == {"acquisitions": []}
    assert api("GET", "/server/debug-info").status_code == 200
    started = time.monotonic()
    try:
        status = api("GET", "/acq/output").status_code
    except requests.ConnectionError:  # the server may close the connection instead of a 500
        status = None
    assert time.monotonic() - started >= 4.9
    assert status in (500, None)
    # The service is still up for requests that need no worker.
    assert api("GET", "/acq/list").status_code == 200
