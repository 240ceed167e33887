"""Acquisition endpoints over HTTP: create, show, list, events, misc data, move, delete,
output, and names that would lead out of the output directory."""

from __future__ import annotations

import os

import pytest
import yaml
from api_support import METADATA, Api, api, error_of, root, start_server  # noqa: F401


def test_create_show_and_list(api, root):
    assert api.create("run1").json() is None
    assert error_of(api.create("run1")) == (400, 7, "already exists")
    assert sorted(api("GET", "/acq/list").json()["acquisitions"]) == ["run1"]
    assert yaml.safe_load((root / "run1" / "metadata.yml").read_text())["registers"] == {"gain": 3}
    # The new acquisition is not the output.
    assert api("GET", "/acq/output").json() == {"name": None}


@pytest.mark.parametrize(
    "flags, expected",
    [
        ({}, {}),
        ({"len": True}, {"len": 0}),
        ({"chunk_count": True, "len": False}, {"chunk_count": 0}),
        ({"path": True, "metadata": True, "total_size": True}, {"path": ..., "metadata": ...,
                                                                "total_size": ...}),
    ],
)
def test_show_includes_only_the_flagged_details(api, root, flags, expected):
    api.create("run1")
    response = api.show("run1", **flags)
    assert response.status_code == 200
    details = response.json()
    assert list(details) == ["path", "metadata", "len", "chunk_count", "total_size"]
    for member, value in details.items():
        if member not in expected:
            assert value is None, member
        elif expected[member] is not ...:
            assert value == expected[member], member
    if "path" in expected:
        assert details["path"] == str(root / "run1")
        assert details["metadata"] == (root / "run1" / "metadata.yml").read_text()
        assert details["total_size"] == (root / "run1" / "metadata.yml").stat().st_size


def test_show_all_maps_names_to_details(api, root):
    (root / "day1").mkdir()
    for name in ("a", "b", "day1/c"):
        assert api.create(name).status_code == 200
    (root / "not-an-acquisition").mkdir()
    response = api("GET", "/acq/show-all", params={"len": "true"})
    assert response.status_code == 200
    assert response.json() == {
        "a": {"path": None, "metadata": None, "len": 0, "chunk_count": None, "total_size": None},
        "b": {"path": None, "metadata": None, "len": 0, "chunk_count": None, "total_size": None},
    }


@pytest.mark.parametrize(
    "name, metadata, expected",
    [
        ("run1", "params: [1, 2]\nregisters: {}\n", (400, 1, "invalid arguments")),
        ("run1", "registers: {}\n", (400, 1, "invalid arguments")),
        ("missing/run1", METADATA, (400, 8, "acquisition name is invalid")),
    ],
)
def test_create_refusals(api, name, metadata, expected):
    assert error_of(api.create(name, metadata)) == expected


def test_names_of_several_components_work(api, root):
    (root / "day1").mkdir()
    assert api.create("day1/run3").status_code == 200
    assert api.show("day1/run3", len=True).json()["len"] == 0
    assert api("PUT", "/acq/move",
               params={"source_name": "day1/run3", "dest_name": "day1/run4"}).status_code == 200
    assert (root / "day1" / "run4" / "metadata.yml").is_file()
    assert api("DELETE", "/acq", params={"name": "day1/run4"}).json() is None
    assert not (root / "day1" / "run4").exists()


def test_unknown_acquisition_errors(api):
    assert api.show("nope").json() == {"error_id": 9, "message": "no acquisition with the given name"}
    assert api.show("nope").status_code == 400
    assert error_of(api("GET", "/acq/event", params={"acquisition": "nope", "index": 0}))[:2] == (
        400, 9)
    assert error_of(api("GET", "/acq/misc-data",
                        params={"acquisition": "nope", "type": "timing_calibration"}))[:2] == (
        400, 9)
    assert error_of(api.set_output("nope"))[:2] == (400, 9)


def test_event_index_equal_to_the_count_is_out_of_bounds(api):
    api.create("run1")
    response = api("GET", "/acq/event", params={"acquisition": "run1", "index": 0})
    assert error_of(response) == (400, 10, "event index out of bounds")


def test_misc_data_round_trip_of_several_megabytes(api, root):
    api.create("run1")
    payload = os.urandom(5 * 1024 * 1024) + b"\x00\xff"
    locator = {"acquisition": "run1", "type": "pedestals_calibration"}
    response = api("PUT", "/acq/misc-data", params=locator, data=payload,
                   headers={"Content-Type": "text/plain"})
    assert (response.status_code, response.json()) == (200, None)
    response = api("GET", "/acq/misc-data", params=locator)
    assert response.status_code == 200
    assert response.headers["Content-Type"] == "application/octet-stream"
    assert response.content == payload
    assert (root / "run1" / "pedestals_calibration").read_bytes() == payload


@pytest.mark.parametrize("method", ["GET", "PUT"])
@pytest.mark.parametrize("kind", ["Timing_calibration", "calibration", ""])
def test_misc_data_of_an_unknown_type_is_invalid_arguments(api, method, kind):
    api.create("run1")
    response = api(method, "/acq/misc-data", params={"acquisition": "run1", "type": kind},
                   data=b"x")
    assert error_of(response) == (400, 1, "invalid arguments")


def test_misc_data_never_written_is_invalid_arguments(api):
    api.create("run1")
    response = api("GET", "/acq/misc-data",
                   params={"acquisition": "run1", "type": "adc2mv_calibration"})
    assert error_of(response)[:2] == (400, 1)


def test_move(api, root):
    api.create("a")
    api.create("b")
    move = lambda source, dest: api("PUT", "/acq/move",  # noqa: E731
                                    params={"source_name": source, "dest_name": dest})
    assert error_of(move("a", "b"))[:2] == (400, 1)  # onto an existing name
    assert (root / "a" / "metadata.yml").is_file()
    assert error_of(move("nope", "c"))[:2] == (400, 8)
    assert (move("a", "c").status_code, move("c", "d").json()) == (200, None)
    assert sorted(api("GET", "/acq/list").json()["acquisitions"]) == ["b", "d"]


def test_delete(api, root):
    api.create("run1")
    assert error_of(api("DELETE", "/acq", params={"name": "nope"})) == (
        400, 8, "acquisition name is invalid")
    assert error_of(api("DELETE", "/acq", params={"name": ".."}))[:2] == (400, 9)
    assert root.is_dir() and (root / "run1").is_dir()
    assert api("DELETE", "/acq", params={"name": "run1"}).json() is None
    assert not (root / "run1").exists()


def test_delete_of_the_output_clears_the_output_first(api, root):
    api.create("run1")
    assert (api.set_output("run1").status_code, api("GET", "/acq/output").json()) == (
        200, {"name": "run1"})
    assert api("DELETE", "/acq", params={"name": "./run1/"}).status_code == 200
    assert api("GET", "/acq/output").json() == {"name": None}
    assert not (root / "run1").exists()


def test_output_can_be_set_and_stopped(api):
    api.create("run1")
    assert api.set_output("run1").json() is None
    assert api("GET", "/acq/output").json() == {"name": "run1"}
    assert (api.set_output().status_code, api.set_output().json()) == (200, None)
    assert api("GET", "/acq/output").json() == {"name": None}


def test_list_on_a_missing_root_is_empty(tmp_path):
    server = start_server(tmp_path / "does-not-exist")
    try:
        with Api(server) as api:
            response = api("GET", "/acq/list")
        assert (response.status_code, response.json()) == (200, {"acquisitions": []})
    finally:
        server.stop()


# Names that lead out of the output directory, each aimed at an acquisition "victim" that
# exists outside it. None of them may create, read, change, move or delete anything there.
def leading_out_names(root):
    outside = root.parent / "outside"
    return [
        "../outside/victim",
        str(outside / "victim"),
        "a/../../outside/victim",
        "link",  # root/link -> outside/victim
        "linkdir/victim",  # root/linkdir -> outside
        ".",
        "",
    ]


@pytest.fixture
def outside(root):
    outside = root.parent / "outside"
    (outside / "victim").mkdir(parents=True)
    (outside / "victim" / "metadata.yml").write_text(METADATA)
    (outside / "victim" / "timing_calibration").write_bytes(b"secret")
    (root / "a").mkdir()
    os.symlink(outside / "victim", root / "link")
    os.symlink(outside, root / "linkdir")
    return outside


def snapshot(directory):
    return sorted(
        (str(path.relative_to(directory)), path.read_bytes() if path.is_file() else None)
        for path in directory.rglob("*")
    )


@pytest.mark.parametrize("index", range(7))
def test_names_leading_out_are_refused_and_touch_nothing(api, root, outside, index):
    name = leading_out_names(root)[index]
    before = snapshot(outside)
    api.create("inside")
    misc = {"acquisition": name, "type": "timing_calibration"}
    calls = [
        (api.create(name), 8),
        (api.create(name + "/new" if name not in (".", "") else "new/.."), 8),
        (api.show(name, metadata=True), 9),
        (api("GET", "/acq/event", params={"acquisition": name, "index": 0}), 9),
        (api("GET", "/acq/misc-data", params=misc), 9),
        (api("PUT", "/acq/misc-data", params=misc, data=b"overwritten"), 9),
        (api.set_output(name), 9),
        (api("PUT", "/acq/move", params={"source_name": name, "dest_name": "moved"}), 8),
        (api("PUT", "/acq/move", params={"source_name": "inside", "dest_name": name}), 1),
        (api("DELETE", "/acq", params={"name": name}), 9),
    ]
    for response, error_id in calls:
        assert error_of(response)[:2] == (400, error_id), response.request.url
    assert snapshot(outside) == before
    assert api("GET", "/acq/output").json() == {"name": None}
    assert (root / "inside" / "metadata.yml").is_file()
