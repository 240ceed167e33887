"""The server's history, alarms and metrics: GET /server/history, GET /server/alarms with the
alarm webhook, and GET /metrics read with the reference Prometheus parser, against a real server
recording from the simulated board."""

from __future__ import annotations

import json
import os
import signal
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import veskdaq_rs
from api_support import (  # noqa: F401
    Api, api, connect_udp, error_of, free_port, root, start_server, wait_until,
)
from prometheus_client.parser import text_string_to_metric_families
from test_recording_load import ServerProcess, start_recording
from veskdaq_tools.sim import BoardSimulator

ALARMS = ["events_dropped", "event_rate_low", "disk_free_low", "board_disconnected"]
SAMPLE_KEYS = ["time", "events_in_per_s", "events_stored_per_s", "mb_in_per_s",
               "mb_stored_per_s", "dropped", "dropped_total", "bytes_in_flight",
               "disk_free_bytes"]
# Every counter of GET /metrics and where GET /server/stats keeps the same count.
COUNTERS = {
    ("veskdaq_datagrams_received_total", None): ("received", "datagrams"),
    ("veskdaq_received_bytes_total", None): ("received", "bytes"),
    ("veskdaq_events_cut_total", None): ("events_cut",),
    ("veskdaq_events_stored_total", None): ("stored", "events"),
    ("veskdaq_stored_bytes_total", None): ("stored", "bytes"),
    ("veskdaq_stream_gaps_total", None): ("dropped", "stream_gaps"),
    ("veskdaq_datagrams_dropped_by_kernel_total", None): ("dropped", "datagrams_by_kernel"),
    ("veskdaq_datagrams_truncated_total", None): ("dropped", "datagrams_truncated"),
}
# Small enough for any disk the tests run on: disk_free_low stays clear.
DISK_FREE_MIN = 1 << 20


class WebhookReceiver:
    """An HTTP receiver on loopback that keeps the JSON body of every POST."""

    def __init__(self):
        self.posts: list[dict] = []
        received = self.posts

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers["Content-Length"])
                received.append(json.loads(self.rfile.read(length)))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.http = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.http.server_port}/alarms?token=t0ken"
        self.thread = threading.Thread(target=self.http.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.http.shutdown()
        self.http.server_close()


@pytest.fixture
def receiver():
    running = WebhookReceiver()
    yield running
    running.close()


@pytest.fixture
def board():
    with BoardSimulator(("127.0.0.1", 0), model="kelvicv3", seed=5) as simulator:
        yield simulator


def scrape(api):
    """GET /metrics parsed by prometheus_client: {(name, cause or alarm label): value}."""
    response = api("GET", "/metrics")
    assert response.status_code == 200
    assert response.headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    values = {}
    for family in text_string_to_metric_families(response.text):
        assert family.documentation, family.name
        for sample in family.samples:
            label = sample.labels.get("cause") or sample.labels.get("name") \
                or sample.labels.get("outcome")
            values[(sample.name, label)] = sample.value
    return values


def counters(values):
    return {key: value for key, value in values.items() if key[0].endswith("_total")}


def stats_counters(stats):
    """The counts of GET /server/stats under the keys of the metrics that count the same."""
    expected = {}
    for key, path in COUNTERS.items():
        value = stats
        for step in path:
            value = value[step]
        expected[key] = value
    for cause, count in stats["dropped"]["bytes"].items():
        expected[("veskdaq_dropped_bytes_total", cause)] = count
    for cause, count in stats["dropped"]["events"].items():
        expected[("veskdaq_events_dropped_total", cause)] = count
    return expected


def settled(api):
    """/server/stats and /metrics read while nothing moves: the same twice in a row."""
    previous = [None]

    def unchanged():
        stats = api("GET", "/server/stats").json()
        same = stats == previous[0]
        previous[0] = stats
        return same

    assert wait_until(unchanged, timeout=20, interval=0.3)
    return previous[0], scrape(api)


def record(api, board, name, count, rate=4000.0):
    assert api.create(name, board.metadata()).status_code == 200
    assert api.set_output(name).status_code == 200
    assert board.stream(count, rate)[0] == count


def test_metrics_parse_never_decrease_and_equal_the_stats(api, board):
    first = scrape(api)
    assert first[("veskdaq_board_connected", None)] == 0
    assert first[("veskdaq_output_selected", None)] == 0
    assert ("veskdaq_disk_free_bytes", None) not in first
    assert {name for (metric, name) in first if metric == "veskdaq_alarm_raised"} == set(ALARMS)

    connect_udp(api, board)
    assert api.set_data_format(board.model, board.event_stop_word.hex(),
                               board.answer_stop_word.hex()).status_code == 200
    scrapes = [first]
    # Output switches and a reconnect, with events flowing between them.
    record(api, board, "one", 500)
    scrapes.append(scrape(api))
    record(api, board, "two", 500)
    scrapes.append(scrape(api))
    connect_udp(api, board)
    assert board.stream(500, 4000.0)[0] == 500
    assert wait_until(lambda: api("GET", "/server/stats").json()["stored"]["events"] >= 1500,
                      timeout=20)
    stats, last = settled(api)
    scrapes.append(last)
    assert last[("veskdaq_board_connected", None)] == 1
    assert last[("veskdaq_output_selected", None)] == 1
    assert wait_until(lambda: ("veskdaq_disk_free_bytes", None) in scrape(api))
    assert api.set_output(None).status_code == 200
    scrapes.append(scrape(api))

    for earlier, later in zip(scrapes, scrapes[1:]):
        for key, value in counters(earlier).items():
            assert later[key] >= value, key
    assert {key: counters(last)[key] for key in stats_counters(stats)} == stats_counters(stats)
    assert stats["stored"]["events"] == 1500
    assert last[("veskdaq_in_flight_limit_bytes", None)] == stats["in_flight"]["limit"]
    assert last[("veskdaq_uptime_seconds", None)] > 0


def test_history_shape_and_bounds(api, board):
    for seconds in ("0", "3601", "-1"):
        response = api("GET", "/server/history", params={"seconds": seconds})
        if seconds == "-1":
            assert response.status_code == 400
            assert response.text.startswith("Failed to deserialize query string")
        else:
            assert error_of(response) == (400, 1, "invalid arguments")
    assert wait_until(lambda: len(api("GET", "/server/history").json()["samples"]) >= 2,
                      timeout=10)
    samples = api("GET", "/server/history", params={"seconds": 3600}).json()["samples"]
    for sample in samples:
        assert list(sample) == SAMPLE_KEYS
        assert sample["disk_free_bytes"] is None  # no output
        assert set(sample["dropped"].values()) == {0}
        assert isinstance(sample["dropped_total"], int)
    times = [sample["time"] for sample in samples]
    assert times == sorted(times) and abs(times[-1] - time.time()) < 5
    assert len(api("GET", "/server/history", params={"seconds": 1}).json()["samples"]) <= 1

    # While recording, the rates and the output's free space are sampled.
    connect_udp(api, board)
    assert api.set_data_format(board.model, board.event_stop_word.hex(),
                               board.answer_stop_word.hex()).status_code == 200
    assert api.create("run", board.metadata()).status_code == 200
    assert api.set_output("run").status_code == 200
    streaming = threading.Thread(target=board.stream, args=(3000, 1000.0))
    streaming.start()
    try:
        def busy_sample():
            latest = api("GET", "/server/history", params={"seconds": 2}).json()["samples"]
            return latest and latest[-1]["events_in_per_s"] > 100 and \
                latest[-1]["disk_free_bytes"] > 0 and latest[-1]["mb_stored_per_s"] > 0
        assert wait_until(busy_sample, timeout=10, interval=0.2)
    finally:
        streaming.join()


def test_alarms_list_every_rule_and_settings_are_checked(api, root):
    alarms = api("GET", "/server/alarms").json()["alarms"]
    assert [alarm["name"] for alarm in alarms] == ALARMS
    for alarm in alarms:
        assert list(alarm) == ["name", "state", "since", "detail"]
        assert (alarm["state"], alarm["since"]) == ("clear", None)
    for alarms, text in [({"bogus": 1}, "unknown alarm setting"),
                         ({"webhook": "https://example.org/x"}, "http://"),
                         ({"webhook": "http://user:pw@example.org/"}, "user or password"),
                         ({"dropped_seconds": 0}, "dropped_seconds"),
                         ({"event_rate_min": -1}, "event_rate_min")]:
        with pytest.raises(ValueError, match=text):
            veskdaq_rs.Server(("127.0.0.1", free_port()), str(root), alarms=alarms)


def alarm_states(server):
    return {alarm["name"]: alarm for alarm in server.api("GET", "/server/alarms").json()["alarms"]}


def drops_seen(server):
    dropped = server.stats()["dropped"]
    return sum(dropped["bytes"].values()) + sum(dropped["events"].values()) + sum(
        count for count in dropped.values() if isinstance(count, int)) > 0


def alarm_options(receiver):
    return ("--alarm-webhook", receiver.url, "--alarm-dropped-seconds", "2",
            "--alarm-disk-free-min", str(DISK_FREE_MIN))


@pytest.fixture
def server(tmp_path, receiver):
    """`veskdaq-server` in a process of its own (so that it can be stopped while the board
    sends), with the alarm options and a webhook to `receiver`."""
    running = ServerProcess(tmp_path, *alarm_options(receiver))
    yield running
    running.close()


def test_an_overload_raises_events_dropped_and_posts_each_change_once(server, board, receiver):
    start_recording(server, board, "burst")
    # As fast as the board can while the server is stopped: its socket's buffer overflows.
    os.kill(server.process.pid, signal.SIGSTOP)
    try:
        assert board.stream(100_000)[0] == 100_000
    finally:
        os.kill(server.process.pid, signal.SIGCONT)
    # Raised by the first sample after the drop counters moved: within one interval of 1 s
    # (plus scheduling) of the moment they are seen moving.
    assert wait_until(lambda: drops_seen(server), timeout=10, interval=0.02)
    seen = time.time()
    assert wait_until(lambda: alarm_states(server)["events_dropped"]["state"] == "raised",
                      timeout=5, interval=0.05)
    raised = alarm_states(server)["events_dropped"]
    assert raised["since"] - seen < 1.5, raised
    assert "datagrams_by_kernel" in raised["detail"]
    assert wait_until(lambda: alarm_states(server)["events_dropped"]["state"] == "clear",
                      timeout=15, interval=0.2)
    cleared = alarm_states(server)["events_dropped"]
    assert wait_until(lambda: len(receiver.posts) >= 2, timeout=5)
    time.sleep(1.5)  # no further post comes
    server_address = f"127.0.0.1:{server.address[1]}"
    assert receiver.posts == [
        {"name": "events_dropped", "state": "raised", "since": raised["since"],
         "detail": receiver.posts[0]["detail"], "server": server_address},
        {"name": "events_dropped", "state": "clear", "since": cleared["since"],
         "detail": cleared["detail"], "server": server_address},
    ]
    assert {name for name, alarm in alarm_states(server).items() if alarm["state"] == "raised"} \
        == set()
    # The change is logged; the webhook's path and query are not.
    log = server.output_text()
    assert "alarm events_dropped raised" in log and "alarm events_dropped cleared" in log
    assert "t0ken" not in log


def test_a_paced_run_raises_nothing(server, board, receiver):
    start_recording(server, board, "paced")
    assert board.stream(3000, 1000.0)[0] == 3000
    assert wait_until(lambda: server.stats()["stored"]["events"] == 3000, timeout=20)
    time.sleep(1.5)  # the last samples taken
    samples = server.api("GET", "/server/history", params={"seconds": 60}).json()["samples"]
    assert max(sample["events_stored_per_s"] for sample in samples) > 300
    assert all(sample["dropped_total"] == 0 for sample in samples)
    assert {alarm["state"] for alarm in alarm_states(server).values()} == {"clear"}
    assert receiver.posts == []
