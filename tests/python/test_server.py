"""The `veskdaq_rs.Server` lifecycle, its HTTP service and its logging installation."""

import datetime
import errno
import http.client
import os
import pty
import select
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest
import veskdaq_rs


def free_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


@pytest.fixture(scope="module", autouse=True)
def log_files_in_a_temporary_directory(tmp_path_factory):
    """Logging installs once per process on the first start: keep its files out of $HOME."""
    previous = os.environ.get("XDG_DATA_HOME")
    os.environ["XDG_DATA_HOME"] = str(tmp_path_factory.mktemp("xdg-data"))
    yield
    if previous is None:
        del os.environ["XDG_DATA_HOME"]
    else:
        os.environ["XDG_DATA_HOME"] = previous


@pytest.fixture
def server(tmp_path):
    server = veskdaq_rs.Server(("127.0.0.1", free_port()), str(tmp_path))
    server.start()
    yield server
    server.stop()


def request(server, method, path, body=None, headers=None, connection=None):
    host, port = server.address
    conn = connection or http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.read(), response
    finally:
        if connection is None:
            conn.close()


def with_sigint(disposition):
    """A child's set-up giving it SIGINT with `disposition` rather than the one this process
    inherited: a test of Ctrl-C sets what it tests, since a background job of a script (`nohup
    ... &`) starts with SIGINT ignored and its children inherit that."""
    return lambda: signal.signal(signal.SIGINT, disposition)


def run_python(code, env_extra, timeout=30, preexec_fn=None):
    env = dict(os.environ, **env_extra)
    # Unbuffered, print() writes text and newline separately, and the server's console lines
    # (written by its own threads to the same pipe) could land between them.
    env.pop("PYTHONUNBUFFERED", None)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=preexec_fn,
    )


def test_start_stop_start_on_one_object(tmp_path):
    missing = str(tmp_path / "not-created-yet")  # a missing output directory is no obstacle
    server = veskdaq_rs.Server(("127.0.0.1", free_port()), missing)
    assert server.output_directory == missing
    assert not server.is_running()
    for _ in range(2):
        assert server.start() is None
        assert server.is_running()
        assert server.stop() is None
        assert not server.is_running()


def test_port_zero_serves_on_the_port_the_system_chose(tmp_path):
    server = veskdaq_rs.Server(("127.0.0.1", 0), str(tmp_path))
    assert server.address == ("127.0.0.1", 0)
    assert server.start() is None
    try:
        host, port = server.address
        assert port != 0
        connection = http.client.HTTPConnection(host, port, timeout=5)
        connection.request("GET", "/server/stats")
        assert connection.getresponse().status == 200
        connection.close()
    finally:
        server.stop()


def test_start_while_running_replaces_the_earlier_service(tmp_path):
    server = veskdaq_rs.Server(("127.0.0.1", free_port()), str(tmp_path))
    server.start()
    server.start()
    assert server.is_running()
    server.stop()
    assert not server.is_running()


@pytest.mark.parametrize(
    "host, shown",
    [("127.0.0.1", "127.0.0.1"), ("[::1]", "::1")],
)
def test_ip_literals_are_accepted(host, shown, tmp_path):
    server = veskdaq_rs.Server(addr=(host, 7878), output=str(tmp_path))
    assert server.address == (shown, 7878)
    assert server.output_directory == str(tmp_path)


@pytest.mark.parametrize("host", ["localhost", "::1", "1.2.3", "example.org", ""])
def test_host_names_and_malformed_hosts_are_refused(host):
    with pytest.raises(ValueError, match="invalid socket address syntax"):
        veskdaq_rs.Server((host, 7878), "/tmp")


@pytest.mark.parametrize("addr", [("127.0.0.1", 70000), ("127.0.0.1", -1), "127.0.0.1:80", (1, 2)])
def test_malformed_arguments_are_argument_errors(addr):
    with pytest.raises(TypeError):
        veskdaq_rs.Server(addr, "/tmp")


def test_stop_is_harmless_when_not_running(tmp_path):
    server = veskdaq_rs.Server(("127.0.0.1", free_port()), str(tmp_path))
    assert server.stop() is None
    server.start()
    server.stop()
    assert server.stop() is None


def test_port_held_by_another_program_fails_start_with_the_bind_error(tmp_path):
    with socket.socket() as squatter:
        squatter.bind(("127.0.0.1", 0))
        squatter.listen()  # accepts connections in the kernel, never answers
        server = veskdaq_rs.Server(("127.0.0.1", squatter.getsockname()[1]), str(tmp_path))
        with pytest.raises(OSError, match="^\\[Errno 98\\] error binding to 127.0.0.1:") as raised:
            server.start()
        assert raised.value.errno == errno.EADDRINUSE
        assert not isinstance(raised.value, TimeoutError)
        assert not server.is_running()
    # The failed start leaves it stopped; it can start once the port is free.
    server.start()
    assert server.is_running()
    server.stop()


def test_second_server_on_a_taken_port_fails_and_the_first_keeps_serving(server, tmp_path):
    second = veskdaq_rs.Server(server.address, str(tmp_path / "second"))
    with pytest.raises(OSError) as raised:
        second.start()
    assert raised.value.errno == errno.EADDRINUSE
    assert not second.is_running()
    second.stop()
    assert request(server, "GET", "/acq/output")[:2] == (200, b'{"name":null}')


@pytest.mark.parametrize(
    "limits",
    [{"max_body_size": 0}, {"max_bytes_in_flight": 0}, {"max_event_size": 0},
     {"request_timeout": 0}, {"idle_timeout": -1.0}, {"request_timeout": float("nan")},
     {"idle_timeout": float("inf")}],
)
def test_limits_must_be_positive(limits, tmp_path):
    with pytest.raises(ValueError, match=" must be (a )?positive"):
        veskdaq_rs.Server(("127.0.0.1", 7878), str(tmp_path), **limits)


@pytest.mark.parametrize(
    "option, value, expected",
    [("--max-bytes-in-flight", "32M", 32 << 20), ("--max-bytes-in-flight", "4096", 4096),
     ("--max-bytes-in-flight", "2g", 2 << 30), ("--max-body-size", "1K", 1024),
     ("--max-event-size", "1M", 1 << 20), ("--max-event-size", "0", None),
     ("--max-bytes-in-flight", "0", None), ("--max-bytes-in-flight", "-5M", None),
     ("--max-bytes-in-flight", "1.5G", None), ("--max-bytes-in-flight", "12MB", None),
     ("--max-bytes-in-flight", "", None), ("--max-bytes-in-flight", "16777216T", None),
     ("--max-bytes-in-flight", "17179869184G", None)],
)
def test_byte_count_options(option, value, expected, capsys):
    from veskdaq_tools import server_cli

    if expected is not None:
        parsed = server_cli._parse_args([option, value])
        assert getattr(parsed, option[2:].replace("-", "_")) == expected
        return
    with pytest.raises(SystemExit) as exited:
        server_cli._parse_args([f"{option}={value}"])
    assert exited.value.code == 2
    assert f"argument {option}: not a positive byte count" in capsys.readouterr().err


def test_body_limit_is_the_keyword_argument_or_one_gib(tmp_path):
    def status_for_length(server, length, body=b""):
        with socket.create_connection(server.address, timeout=10) as conn:
            conn.sendall(b"PUT /acq/misc-data?acquisition=a&type=readout_metadata HTTP/1.1\r\n"
                         b"Content-Length: %d\r\n\r\n" % length + body)
            return int(conn.recv(4096).split(b" ", 2)[1])

    small = veskdaq_rs.Server(("127.0.0.1", free_port()), str(tmp_path), max_body_size=100)
    default = veskdaq_rs.Server(("127.0.0.1", free_port()), str(tmp_path))
    small.start()
    default.start()
    try:
        metadata = ('{"metadata": "params: {model: x, channels: 1, windows: 1, samples: 1}'
                    '\\nregisters: {}"}')
        assert request(small, "POST", "/acq?name=a", metadata,
                       headers={"Content-Type": "application/json"})[0] == 200
        assert status_for_length(small, 101) == 413
        assert status_for_length(small, 100, b"x" * 100) == 200
        assert status_for_length(default, (1 << 30) + 1) == 413
        assert status_for_length(default, 10**12) == 413
    finally:
        small.stop()
        default.stop()


def test_unknown_path_is_404_with_empty_body(server):
    status, body, _ = request(server, "GET", "/the/route/does/not/matter")
    assert (status, body) == (404, b"")


@pytest.mark.parametrize("method, path", [("DELETE", "/acq/list"), ("POST", "/server/shutdown")])
def test_known_path_with_another_method_is_405(server, method, path):
    status, body, _ = request(server, method, path)
    assert status == 405
    assert body == b""


def test_multi_megabyte_body_is_read_whole_and_the_connection_stays_usable(server):
    host, port = server.address
    conn = http.client.HTTPConnection(host, port, timeout=10)
    payload = os.urandom(12 * 1024 * 1024)
    metadata = '{"metadata": "params: {model: x, channels: 1, windows: 1, samples: 1}\\nregisters: {}"}'
    status, _, _ = request(server, "POST", "/acq?name=a", metadata,
                           headers={"Content-Type": "application/json"})
    assert status == 200
    status, _, _ = request(
        server, "PUT", "/acq/misc-data?acquisition=a&type=readout_metadata", payload,
        connection=conn,
    )
    assert status == 200
    status, body, _ = request(server, "GET", "/nope", connection=conn)
    conn.close()
    assert (status, body) == (404, b"")


def test_shutdown_answers_200_and_the_service_keeps_serving(server):
    assert server.wait_for_shutdown(timeout=0.1) is False
    status, body, _ = request(server, "PUT", "/server/shutdown")
    assert (status, body) == (200, b"")
    assert server.wait_for_shutdown(timeout=5) is True
    assert request(server, "GET", "/nope")[0] == 404
    # A second shutdown has nothing left to stop: answered at once.
    assert request(server, "PUT", "/server/shutdown")[:2] == (200, b"")
    server.stop()
    assert server.wait_for_shutdown() is True  # nothing runs


LOGGING_SCRIPT = """
    import ctypes, os, socket, veskdaq_rs
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    def port():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]
    first = veskdaq_rs.Server(("127.0.0.1", port()), ".")
    first.start(); first.stop(); first.start(); first.stop()
    second = veskdaq_rs.Server(("127.0.0.1", port()), ".")
    second.start(); second.stop()
    print("PID", os.getpid())
    print("LOG_LEVEL", libc.getenv(b"_LOG_LEVEL").decode())
"""


def test_log_file_is_named_by_pid_and_hour_and_opened_once(tmp_path):
    before = datetime.datetime.now(datetime.timezone.utc)
    result = run_python(LOGGING_SCRIPT, {"XDG_DATA_HOME": str(tmp_path), "_LOG_LEVEL": "trace"})
    after = datetime.datetime.now(datetime.timezone.utc)
    assert result.returncode == 0, result.stderr
    lines = dict(line.split(" ", 1) for line in result.stdout.splitlines() if " " in line)
    assert lines["LOG_LEVEL"] == "veskdaq_rs=debug"  # the user's value is overwritten

    log_dir = tmp_path / "Vesk Scientific" / "logs"
    files = sorted(p.name for p in log_dir.iterdir())
    hours = {f"proc {lines['PID']}.{t:%Y-%m-%d-%H}" for t in (before, after)}
    assert len(files) == 1 and files[0] in hours
    content = (log_dir / files[0]).read_text()
    assert "\x1b[" not in content
    records = [line for line in content.splitlines() if line]
    assert any("Running server on 127.0.0.1:" in line for line in records)
    assert all(" veskdaq_rs" in line for line in records)
    assert content.count("Creating server") == 3
    assert "\x1b[" in result.stdout  # the Server's console keeps its colours, even into a pipe


def test_uncreatable_log_directory_is_an_os_error(tmp_path):
    not_a_directory = tmp_path / "file"
    not_a_directory.write_text("")
    code = """
        import veskdaq_rs
        server = veskdaq_rs.Server(("127.0.0.1", 1), ".")
        try:
            server.start()
        except OSError as error:
            print(type(error).__name__, error)
        print("running", server.is_running())
    """
    result = run_python(code, {"XDG_DATA_HOME": str(not_a_directory)})
    assert result.stdout.splitlines() == ["OSError failed to create log directory", "running False"]


def test_ctrl_c_reaches_python_and_drains_the_service(tmp_path):
    code = """
        import os, signal, socket, time, veskdaq_rs
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]
        server = veskdaq_rs.Server(("127.0.0.1", port), ".")
        server.start()
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(10)
            print("no interrupt")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                time.sleep(0.02)
            except (ConnectionRefusedError, ConnectionResetError):
                print("listener closed")
                break
        server.stop()
    """
    result = run_python(code, {"XDG_DATA_HOME": str(tmp_path)},
                        preexec_fn=with_sigint(signal.SIG_DFL))
    own_lines = [line for line in result.stdout.splitlines() if line and line[0] != "\x1b"]
    assert own_lines == ["KeyboardInterrupt", "listener closed"], result.stderr
    assert "Interrupted. Cleaning up..." in result.stdout + result.stderr


class ConsoleServer:
    """`veskdaq-server` in a subprocess, started and answering."""

    def __init__(self, tmp_path, preexec_fn=None):
        self.port = free_port()
        self.output = tmp_path / "acq"
        self.process = subprocess.Popen(
            [sys.executable, "-m", "veskdaq_tools.server_cli", "--port", str(self.port),
             "--output", str(self.output), "--log-level", "info"],
            env=dict(os.environ, XDG_DATA_HOME=str(tmp_path)),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            preexec_fn=preexec_fn,
        )
        self.lines = []
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.process.poll() is None:
            self.lines.append(self.process.stdout.readline())
            if "serving on" in self.lines[-1]:
                break
        assert self.get("/nope") == 404

    def get(self, path, method="GET"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path)
            response = conn.getresponse()
            response.read()
            return response.status
        finally:
            conn.close()

    def finish(self, timeout=20):
        """Waits for the process to end; its exit code and everything it printed."""
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, "".join(self.lines) + out, err

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


def test_console_script_stops_promptly_and_cleanly_on_ctrl_c(tmp_path, record_property):
    with ConsoleServer(tmp_path, preexec_fn=with_sigint(signal.SIG_DFL)) as server:
        assert server.get("/acq/output") == 200
        interrupted = time.monotonic()
        server.process.send_signal(signal.SIGINT)
        server.process.wait(timeout=20)
        stop_time = time.monotonic() - interrupted
        code, out, err = server.finish()
    record_property("ctrl_c_stop_seconds", round(stop_time, 3))
    assert code == 0, err
    assert "veskdaq-server: stopped" in out
    assert "Interrupted. Cleaning up..." in out
    assert "ERROR" not in out + err
    assert stop_time < 3  # generous: about 0.1 s on an idle machine
    assert server.output.is_dir()


def test_console_script_started_with_sigint_ignored_keeps_serving(tmp_path):
    """A background job of a shell script inherits SIGINT ignored: the server must not stop."""
    with ConsoleServer(tmp_path, preexec_fn=with_sigint(signal.SIG_IGN)) as server:
        server.process.send_signal(signal.SIGINT)
        time.sleep(0.5)
        assert server.process.poll() is None
        assert server.get("/acq/output") == 200  # through a worker: the workers still run
        server.process.send_signal(signal.SIGTERM)
        code, out, err = server.finish()
    assert code == 0, err
    assert "Interrupted" not in out
    assert "ERROR" not in out + err


def test_console_script_exits_after_a_client_shutdown(tmp_path):
    with ConsoleServer(tmp_path) as server:
        assert server.get("/server/shutdown", method="PUT") == 200
        code, out, err = server.finish()
    assert code == 0, err
    assert "veskdaq-server: stopped" in out
    assert "ERROR" not in out + err


def console_script_output(tmp_path, args=(), env_extra=None, terminal=False):
    """Everything `veskdaq-server` prints to its standard output (a pipe, or a terminal) from
    its start until it has stopped after Ctrl-C."""
    reader, writer = pty.openpty() if terminal else os.pipe()
    env = {name: value for name, value in os.environ.items() if name != "NO_COLOR"}
    env.update(XDG_DATA_HOME=str(tmp_path), **(env_extra or {}))
    process = subprocess.Popen(
        [sys.executable, "-m", "veskdaq_tools.server_cli", "--port", str(free_port()),
         "--output", str(tmp_path / "acq"), *args],
        env=env, stdout=writer, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    os.close(writer)
    output, interrupted = b"", False
    deadline = time.monotonic() + 30
    try:
        while time.monotonic() < deadline:
            if not interrupted and b"serving on" in output:
                process.send_signal(signal.SIGINT)
                interrupted = True
            if select.select([reader], [], [], 0.5)[0]:
                try:
                    chunk = os.read(reader, 65536)
                except OSError:  # a terminal whose other end closed
                    chunk = b""
                if not chunk:
                    break
                output += chunk
        assert process.wait(timeout=20) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(reader)
    return output.decode()


@pytest.mark.parametrize(
    "args, env_extra, terminal, colour, debug",
    [
        ((), None, False, False, False),  # the default: info, and no colour into a pipe or file
        (("--log-level", "debug"), None, False, False, True),
        ((), None, True, True, False),  # a terminal gets colour
        ((), {"NO_COLOR": "1"}, True, False, False),  # unless NO_COLOR says otherwise
    ],
)
def test_console_script_log_level_and_colour(tmp_path, args, env_extra, terminal, colour, debug):
    out = console_script_output(tmp_path, args, env_extra, terminal)
    assert "Running server on 127.0.0.1:" in out and "Interrupted. Cleaning up..." in out
    assert ("Cleanup successful" in out) == debug  # the one DEBUG line of a start and stop
    assert ("\x1b[" in out) == colour
