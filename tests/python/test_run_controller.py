"""The run controller over several real servers (veskdaq-server processes) and simulated boards
on loopback: ordered start and stop, one run number, the summary against what each board sent,
failures seen at once, limits, run numbers under contention, and plan errors naming the line."""

from __future__ import annotations

import http.server
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import veskacq
from api_support import free_port, wait_until
from veskdaq_tools.demo_boards import ServerProcess, check_run, stream_all, write_plan
from veskdaq_tools.run import PlanError, Run, RunNumbers, load_plan, parse_plan
from veskdaq_tools.run.client import ApiClient
from veskdaq_tools.run.plan import ServerPlan
from veskdaq_tools.sim import BoardSimulator, format_address

NAMES = ["digitiser1", "digitiser2", "trigger"]
EVENTS = 100_000
RATE = 20_000.0  # events per second per board: 1 window read, about 10 MB/s each
BIN = os.path.dirname(sys.executable)


@pytest.fixture
def setup(tmp_path):
    """Three servers in processes of their own and three simulated boards, one per server."""
    servers, boards = [], []
    try:
        for name in NAMES:
            servers.append(ServerProcess(str(tmp_path / "servers" / f"{name}-server"),
                                         options=["--log-level", "debug"]))
            boards.append(BoardSimulator(("127.0.0.1", 0), model="kelvicv3", windows_read=1,
                                         seed=len(boards)).start())
        yield tmp_path, servers, boards
    finally:
        for board in boards:
            board.close()
        for server in servers:
            server.stop()


def plan_of(tmp_path, servers, boards, extra=""):
    return load_plan(write_plan(str(tmp_path), servers, boards, NAMES, textwrap.dedent(extra)))


def logged_times(server, text):
    """The time stamps of the server's log lines that hold `text` (microseconds, UTC)."""
    with open(server.log, encoding="utf-8", errors="replace") as log:
        return [line.split()[0] for line in log if text in line]


def record_of(server, acquisition):
    client = ApiClient(ServerPlan("s", server.url))
    try:
        return client.call("GET", "/acq/show", {"name": acquisition, "record": "true"})["record"]
    finally:
        client.close()


def test_three_boards_record_one_run_in_order_byte_for_byte(setup):
    tmp_path, servers, boards = setup
    plan = plan_of(tmp_path, servers, boards, "stop_order: [trigger, digitiser2, digitiser1]\n")
    by_name = dict(zip(NAMES, boards))
    with Run(plan, board_sent=lambda name: by_name[name].next_event) as run:
        senders = stream_all(boards, EVENTS, RATE)
        for sender in senders:
            sender.join()
        assert wait_until(lambda: all(b["events"] == EVENTS for b in run.status()["boards"]),
                          timeout=30), run.status()
    summary = run.summary
    assert (summary["number"], summary["acquisition"], summary["state"]) == (1, "run000001",
                                                                             "stopped")
    for board in summary["boards"]:
        assert (board["events"], board["state"], board["counted_from"]) == (EVENTS, "stopped",
                                                                            "record")
        assert not any(board["drops"].values()), board["drops"]
        assert board["conservation"]["board"]["unaccounted_events"] == 0
        assert board["conservation"]["board"]["holds"] and board["conservation"]["server"]["holds"]
    # Every server holds the run's acquisition, recorded in one period that ended cleanly, and
    # its log shows the outputs selected in the start order and closed in the stop order.
    periods = [record_of(server, "run000001")["periods"] for server in servers]
    assert all(len(p) == 1 and p[0]["ended"] == "clean" for p in periods)
    [starts, ends] = [[logged_times(s, text)[0] for s in servers]
                      for text in ('Changing output acquisition to: "run000001"',
                                   "Stopping acquisition output")]
    assert starts == sorted(starts) and ends == sorted(ends, reverse=True), (starts, ends)
    assert all(sorted(os.listdir(s.output)) == ["run000001"] for s in servers)
    # Opened from its summary, the run is the three acquisitions in the plan's order.
    counts = {name: EVENTS for name in NAMES}
    assert check_run(run.summary_path, str(tmp_path / "servers"), by_name, counts) == []
    opened = veskacq.open_run(run.summary_path, root=str(tmp_path / "servers"))
    assert opened.boards == NAMES and opened["trigger"].path == os.path.join(
        servers[2].output, "run000001")
    dask_reader = pytest.importorskip("veskacq.dask")
    assert sum(c.stop - c.start for c in dask_reader.chunks(opened)) == 3 * EVENTS


def _simulator_process(board, folder):
    """The board moved into a veskdaq-sim process of its own (same address, same receiver),
    so that it can be killed."""
    address, receiver = format_address(board.address), format_address(board.receiver)
    board.close()
    return subprocess.Popen(
        [os.path.join(BIN, "veskdaq-sim"), "--board", address, "--receiver", receiver,
         "--model", "kelvicv3", "--windows-read", "1", "--rate", "2000"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=folder)


def _state_of(run, name):
    return next(b for b in run.status()["boards"] if b["name"] == name)


def test_a_killed_board_is_silent_and_a_killed_server_failed_while_the_others_record(setup):
    tmp_path, servers, boards = setup
    plan = plan_of(tmp_path, servers, boards, "silence_timeout: 1\non_failure: continue\n")
    simulator = _simulator_process(boards[0], str(tmp_path))
    try:
        senders = [threading.Thread(target=b.stream, args=(2**40, 2000.0), daemon=True)
                   for b in boards[1:]]
        with Run(plan) as run:
            for sender in senders:
                sender.start()
            assert wait_until(lambda: _state_of(run, "digitiser1")["events"] > 1000, timeout=10)
            simulator.kill()
            killed = time.monotonic()
            assert wait_until(lambda: _state_of(run, "digitiser1")["state"] == "silent",
                              timeout=3, interval=0.01)
            assert time.monotonic() - killed < plan.silence_timeout + 1.0
            assert "no new events for 1 s" in _state_of(run, "digitiser1")["reason"]
            before = _state_of(run, "trigger")["events"]
            servers[1].kill()
            assert wait_until(lambda: _state_of(run, "digitiser2")["state"] == "failed",
                              timeout=3, interval=0.01)
            assert "unreachable" in _state_of(run, "digitiser2")["reason"]
            assert wait_until(lambda: _state_of(run, "trigger")["events"] > before + 1000)
            assert _state_of(run, "trigger")["state"] == "recording"
            assert run.status()["state"] == "degraded"
        for board in boards[1:]:
            board.stop_stream()
    finally:
        simulator.kill()
        simulator.wait()
    states = {b["name"]: (b["state"], b["counted_from"]) for b in run.summary["boards"]}
    assert states == {"digitiser1": ("silent", "record"), "digitiser2": ("failed", "stats"),
                      "trigger": ("stopped", "record")}
    assert run.summary["state"] == "failed"


def test_on_failure_stop_stops_the_others_cleanly_in_the_stop_order(setup):
    tmp_path, servers, boards = setup
    plan = plan_of(tmp_path, servers, boards, "on_failure: stop\n")
    for board in boards:
        threading.Thread(target=board.stream, args=(2**40, 2000.0), daemon=True).start()
    run = Run(plan).start()
    assert wait_until(lambda: all(b["events"] > 500 for b in run.status()["boards"]), timeout=10)
    servers[0].kill()
    assert run.wait(timeout=10)
    assert run.summary["state"] == "failed"
    assert run.stop_reason.startswith("on_failure stop: digitiser1 failed")
    periods = [record_of(server, "run000001")["periods"][0] for server in servers[1:]]
    assert [p["ended"] for p in periods] == ["clean", "clean"]
    # Stop order: the trigger, then digitiser2.
    [closed2, closed_trigger] = [logged_times(s, "Stopping acquisition output")
                                 for s in servers[1:]]
    assert closed_trigger[0] < closed2[0]
    assert [b["state"] for b in run.summary["boards"]] == ["failed", "stopped", "stopped"]


def test_an_event_limit_stops_the_run_within_a_second(setup):
    tmp_path, servers, boards = setup
    limit, rate = 20_000, 10_000.0
    plan = plan_of(tmp_path, servers, boards, f"limits: {{events: {limit}}}\n")
    run = Run(plan).start()
    started = time.monotonic()
    senders = stream_all(boards, 2 * limit, rate)
    assert run.wait(timeout=30)
    seconds = time.monotonic() - started
    for board in boards:
        board.stop_stream()
    for sender in senders:
        sender.join()
    assert run.stop_reason.startswith(f"event limit of {limit:,} reached by")
    # The stop began within a second of the limit: the board stopped first (the trigger) had
    # stored at most a second's worth of events more. The others follow in the stop order.
    counts = {b["name"]: b["events"] for b in run.summary["boards"]}
    assert counts[run.stop_reason.rpartition(" ")[2]] >= limit, (run.stop_reason, counts)
    assert counts["trigger"] <= limit + rate * 1.0, counts
    assert seconds < limit / rate + 1.0 + 2.0  # the streams' start, a second, then the stop


def test_controllers_on_one_state_file_never_share_a_number(tmp_path):
    state = tmp_path / "runs" / "state.json"
    code = ("import sys; from veskdaq_tools.run import RunNumbers; "
            f"print(*[RunNumbers({str(state)!r}).take() for _ in range(40)])")
    processes = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
                 for _ in range(3)]
    numbers = [int(n) for p in processes for n in p.communicate(timeout=60)[0].split()]
    assert sorted(numbers) == list(range(1, 121))
    assert RunNumbers(str(state)).peek() == 121


def test_veskdaq_run_start_status_and_stop_from_other_processes(setup):
    tmp_path, servers, boards = setup
    plan = plan_of(tmp_path, servers, boards)
    for board in boards:
        threading.Thread(target=board.stream, args=(2**40, 1000.0), daemon=True).start()
    controller = subprocess.Popen([os.path.join(BIN, "veskdaq-run"), "start", plan.path],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def cli(*args):
        return subprocess.run([os.path.join(BIN, "veskdaq-run"), *args], capture_output=True,
                              text=True, timeout=60)

    assert cli("--version").stdout == f"veskdaq-run {veskacq.__version__}\n"
    try:
        assert wait_until(lambda: "recording" in cli("status", plan.path).stdout, timeout=20)
        shown = cli("status", "--state-file", plan.state_file).stdout
        assert "run000001 (run 1): running" in shown and shown.count("recording") == 3
        stopped = cli("stop", plan.path)
        assert stopped.returncode == 0 and "stopped" in stopped.stdout
        output = controller.communicate(timeout=30)[0]
    finally:
        if controller.poll() is None:
            controller.kill()
    assert controller.returncode == 0, output
    assert "run000001: stopped (stopped by SIGTERM)" in output
    assert os.path.exists(tmp_path / "runs" / "run000001.json")
    assert cli("status", plan.path).stdout == "no run in progress\n"


def test_ctrl_c_stops_once_and_a_second_one_says_it_is_stopping(setup):
    tmp_path, servers, boards = setup
    plan = plan_of(tmp_path, servers, boards)
    controller = subprocess.Popen([os.path.join(BIN, "veskdaq-run"), "start", plan.path],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    running = tmp_path / "runs" / "run000001.running.json"
    try:
        assert wait_until(running.exists, timeout=20)
        assert wait_until(lambda: '"recording"' in running.read_text(), timeout=10)
        # The first server pauses: the stop waits for its answer, and a second Ctrl-C comes
        # during the stop.
        os.kill(servers[2].process.pid, signal.SIGSTOP)
        controller.send_signal(signal.SIGINT)
        time.sleep(0.5)
        controller.send_signal(signal.SIGINT)
        time.sleep(0.2)
        os.kill(servers[2].process.pid, signal.SIGCONT)
        output = controller.communicate(timeout=30)[0]
    finally:
        os.kill(servers[2].process.pid, signal.SIGCONT)
        if controller.poll() is None:
            controller.kill()
    assert "stopping the run in the stop order" in output
    assert "already stopping the run cleanly" in output
    assert "run000001: stopped (interrupted (Ctrl-C))" in output, output
    assert controller.returncode == 0


PLAN_HEAD = """\
name: run{number:06d}
servers:
  a: http://127.0.0.1:1
  b: {url: http://127.0.0.1:2}
boards:
  one:
    server: a
    connection: {udp: {board: '127.0.0.1:5', receiver: '127.0.0.1:6'}}
    data_format: {model: kelvicv3, events: facefeed, answers: cafe}
    metadata: metadata.yml
"""


@pytest.mark.parametrize("tail, replace, line, message", [
    ("", ("run{number:06d}", "run{number}{other}"), 1, "no other field"),
    ("", ("run{number:06d}", "../run{number}"), 1, "not a valid acquisition name"),
    ("", ("run{number:06d}", "run{number!r}"), 1, "no other field"),
    ("", ("http://127.0.0.1:1", "ftp://x"), 3, "url must be"),
    ("", ("server: a", "server: c"), 7, "not among the servers"),
    ("", ("{udp:", "{tcp:"), 8, "unknown key 'tcp'"),
    ("", ("'127.0.0.1:5'", "'somewhere'"), 8, "must be HOST:PORT"),
    ("", ("events: facefeed", "events: fxcefeed"), 9, "stop word in hexadecimal"),
    ("", ("metadata.yml", "absent.yml"), 10, "No such file"),
    ("  two:\n    server: a\n    connection: {serial: {port: /dev/ttyS0}}\n"
     "    data_format: {model: gorvan, events: facefeed, answers: cafe}\n"
     "    metadata: metadata.yml\n", None, 12, "shares server 'a'"),
    ("    registers: {before_start: [AE05123]}\n", None, 11, "not a package in hexadecimal"),
    ("    files: {calibration: metadata.yml}\n", None, 11, "unknown key 'calibration'"),
    ("start_order: [one, one]\n", None, 11, "names 'one' twice"),
    ("stop_order: [two]\n", None, 11, "no board of the plan"),
    ("limits: {events: -3}\n", None, 11, "positive number"),
    ("limits: {bytes: 2X}\n", None, 11, "optionally with one of K, M, G"),
    ("silence_timeout: soon\n", None, 11, "silence_timeout must be a number"),
    ("on_failure: retry\n", None, 11, "on_failure must be continue or stop"),
    ("on_failure: stop\non_failure: continue\n", None, 12, "duplicate key 'on_failure'"),
    ("limits: &l {events: 5}\nmore: *l\n", None, 12, "aliases are not allowed"),
    ("limits: {events: [5\n", None, 12, "not valid YAML"),
    ("    connection: {d2xx: {read_timeout_ms: 5}}\n", None, 11, "duplicate key"),
])
def test_plan_errors_name_the_line(tmp_path, tail, replace, line, message):
    (tmp_path / "metadata.yml").write_text("params: {model: kelvicv3}\n")
    text = PLAN_HEAD + tail
    if replace:
        text = text.replace(*replace)
    path = tmp_path / "plan.yml"
    path.write_text(text)
    with pytest.raises(PlanError) as error:
        load_plan(str(path))
    assert str(error.value).startswith(f"{path}:{line}: "), str(error.value)
    assert message in str(error.value)


def test_hostile_plans_are_refused_with_a_message(tmp_path):
    for text, message in [("[" * 100_000, "nested too deeply"),
                          ("a: " + "x" * (1 << 20), "a plan is at most"),
                          ("- 1\n", "the plan must be a mapping")]:
        path = tmp_path / "plan.yml"
        path.write_text(text)
        with pytest.raises(PlanError, match=message):
            load_plan(str(path))


def test_a_valid_plan_is_read_with_its_defaults(tmp_path):
    (tmp_path / "metadata.yml").write_text("params: {model: kelvicv3}\n")
    plan = parse_plan(PLAN_HEAD.replace("b: {url: http://127.0.0.1:2}",
                                        "b: {url: 'https://daq2:8443', ca_file: metadata.yml}")
                      + "limits: {duration: 2m, bytes: 1G}\n", str(tmp_path / "plan.yml"))
    assert plan.acquisition_name(42) == "run000042"
    assert (plan.start_order, plan.stop_order, plan.on_failure) == (["one"], ["one"], "continue")
    assert (plan.limits.duration, plan.limits.bytes, plan.limits.events) == (120.0, 1 << 30, None)
    assert plan.boards["one"].connection == {"board": "127.0.0.1:5", "receiver": "127.0.0.1:6"}
    assert plan.state_file == str(tmp_path / "runs" / "state.json")


def test_the_token_is_sent_as_a_bearer_and_never_shown(tmp_path):
    """A plain HTTP listener on loopback takes the request the client sends."""
    (tmp_path / "token").write_text("s3cret-token\n")
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    client = ApiClient(ServerPlan("a", f"http://127.0.0.1:{port}", str(tmp_path / "token")))
    received = []

    def answer():
        connection, _ = listener.accept()
        with connection:
            received.append(connection.recv(65536))
            connection.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                               b"Content-Length: 42\r\n\r\n"
                               b'{"error_id": 9, "message": "bad token!!"}\n')

    thread = threading.Thread(target=answer)
    thread.start()
    with pytest.raises(Exception) as error:
        client.call("GET", "/server/stats")
    thread.join()
    listener.close()
    client.close()
    assert b"Authorization: Bearer s3cret-token\r\n" in received[0]
    assert "401 bad token!!" in str(error.value) and "s3cret" not in str(error.value)
    assert "s3cret" not in repr(client)


class FakeServer:
    """A server on loopback that takes every call, answering `answers[path]` (null for others),
    over TLS when given a context."""

    def __init__(self, answers, context=None):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                data = json.dumps(answers.get(self.path.split("?")[0])).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_PUT = do_POST = answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if context is not None:
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_a_server_answering_counters_that_make_no_sense_is_marked_failed(tmp_path):
    server = FakeServer({"/server/stats": {"stored": "lots", "events_cut": [1]},
                         "/acq/output": {"name": "run000001"}})
    (tmp_path / "metadata.yml").write_text("params: {model: kelvicv3}\n")
    plan = parse_plan(PLAN_HEAD.replace("http://127.0.0.1:1", f"http://127.0.0.1:{server.port}"),
                      str(tmp_path / "plan.yml"))
    try:
        run = Run(plan).start()
        assert run.wait(timeout=10)
    finally:
        server.close()
    [board] = run.summary["boards"]
    assert (board["state"], board["reason"]) == (
        "failed", "the server answered counters that cannot be read")
    assert run.summary["state"] == "failed" and run.stop_reason == "no board is left recording"


def test_https_servers_are_checked_against_the_plans_ca_file(tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(tmp_path / "key.pem"), "-out", str(tmp_path / "cert.pem")],
                   check=True, capture_output=True, timeout=60)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tmp_path / "cert.pem", tmp_path / "key.pem")
    server = FakeServer({"/server/stats": {"stored": {"events": 7}}}, context)
    url = f"https://127.0.0.1:{server.port}"
    try:
        trusting = ApiClient(ServerPlan("a", url, ca_file=str(tmp_path / "cert.pem")))
        assert trusting.call("GET", "/server/stats") == {"stored": {"events": 7}}
        trusting.close()
        stranger = ApiClient(ServerPlan("a", url))
        with pytest.raises(Exception, match="unreachable at https://.*TLS: CERTIFICATE_VERIFY_FAILED"):
            stranger.call("GET", "/server/stats")
        stranger.close()
    finally:
        server.close()
