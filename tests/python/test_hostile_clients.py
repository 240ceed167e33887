"""Hostile and clumsy clients: no request may crash, hang or bloat the server.

The rows cover lengths and bodies, request lines and headers, slow and idle clients, metadata
YAML that would crash or exhaust a parser, FIFOs where acquisition files belong, and client
mistakes that must answer the endpoint's 4xx error rather than a server failure.

Every row of CASES does one malformed, oversized or slow thing to a server that runs as
`veskdaq-server` in a subprocess with its address space capped (so that memory reserved for
what a client merely claims ends the process), and states what the client must observe. For
every row the test then checks that the same server still answers a normal request, through a
worker, and that its resident memory stayed within RSS_GROWTH_LIMIT of what it used before.

To add a row: pick the server it needs from SERVERS (or add one there), write the exchange as
a function of the running `Target` that returns what the client observed (a status code, or
CLOSED when the server closed the connection without answering), and add
`Case(id, server, exchange, expected)`. `send(raw_bytes)` and `call(method, path, ...)` build the
usual exchanges; `answer(prepare, method, path, ...)` prepares the server's output directory
first and observes the status with the body's `error_id`.
"""

from __future__ import annotations

import http.client
import json
import os
import resource
import select
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Union
from urllib.parse import urlencode

import pytest
from api_support import METADATA

CLOSED = "closed"  # the server closed the connection without an answer
Observed = Union[int, str, tuple]

ADDRESS_SPACE_CAP = 1 << 30  # the body limit's worth: a reservation of it cannot succeed
RSS_GROWTH_LIMIT = 64 << 20
GiB = 1 << 30

# Server configurations, started once each when a row first needs them.
SERVERS = {
    # The default limits: 1 GiB bodies, 10 s to send a request, 60 s idle keep-alive.
    "default": {"args": []},
    # Small limits, to reach them quickly: 1 MiB bodies, 1 s to send a request, 2 s idle.
    "quick": {"args": ["--max-body-size", "1M", "--request-timeout", "1", "--idle-timeout", "2"]},
    # Few descriptors, so that idle connections can take them all, and a request timeout longer
    # than any client here waits, so that only making room for new clients can answer them.
    "few-descriptors": {"args": ["--request-timeout", "60"], "open_files": 256},
}


@dataclass
class Target:
    """A running server: where it listens, where it records, and its process."""

    host: str
    port: int
    output: Path
    process: subprocess.Popen

    def connect(self, timeout: float = 15) -> socket.socket:
        return socket.create_connection((self.host, self.port), timeout=timeout)

    def rss(self) -> int:
        status = Path(f"/proc/{self.process.pid}/status").read_text()
        line = next(line for line in status.splitlines() if line.startswith("VmRSS:"))
        return int(line.split()[1]) * 1024


def first_answer(conn: socket.socket) -> Observed:
    """The status of the first final response on `conn`, or CLOSED."""
    received = b""
    while True:
        while b"\r\n\r\n" in received:
            head, _, received = received.partition(b"\r\n\r\n")
            status = int(head.split(b" ", 2)[1])
            if status != 100:
                return status
        try:
            chunk = conn.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return CLOSED
        received += chunk


def send_all(conn: socket.socket, data: bytes) -> None:
    """Sends what the server takes; it may close early, having refused the request."""
    try:
        conn.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def send(data: bytes, *, then: bytes = b"") -> Callable[[Target], Observed]:
    """Sends `data` (and, `then`, keeps the connection open for the answer)."""

    def exchange(target: Target) -> Observed:
        with target.connect() as conn:
            send_all(conn, data + then)
            return first_answer(conn)

    return exchange


def call(method: str, path: str, body: bytes | str | None = None,
         headers: dict | None = None) -> Callable[[Target], Observed]:
    """One ordinary request; its status."""

    def exchange(target: Target) -> Observed:
        conn = http.client.HTTPConnection(target.host, target.port, timeout=15)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            return conn.getresponse().status
        finally:
            conn.close()

    return exchange


def head(method: str, path: str, *fields: str) -> bytes:
    lines = [f"{method} {path} HTTP/1.1", "Host: test", *fields, "", ""]
    return "\r\n".join(lines).encode()


UPLOAD = "/acq/misc-data?acquisition=hostile&type=readout_metadata"


def claims_more_than_it_sends(length: int) -> Callable[[Target], Observed]:
    """Claims a body of `length` bytes, sends a few, and ends its side."""

    def exchange(target: Target) -> Observed:
        with target.connect() as conn:
            send_all(conn, head("PUT", UPLOAD, f"Content-Length: {length}") + b"abc")
            conn.shutdown(socket.SHUT_WR)
            return first_answer(conn)

    return exchange


def many_claims(count: int, length: int) -> Callable[[Target], Observed]:
    """`count` connections at once, each claiming `length` bytes and sending a few."""

    def exchange(target: Target) -> Observed:
        conns = [target.connect() for _ in range(count)]
        try:
            for conn in conns:
                send_all(conn, head("PUT", UPLOAD, f"Content-Length: {length}") + b"abc")
            time.sleep(0.5)
            return call("GET", "/acq/list")(target)
        finally:
            for conn in conns:
                conn.close()

    return exchange


def chunked_beyond_the_limit(total: int) -> Callable[[Target], Observed]:
    def exchange(target: Target) -> Observed:
        with target.connect() as conn:
            send_all(conn, head("PUT", UPLOAD, "Transfer-Encoding: chunked"))
            piece = b"%x\r\n" % 65536 + b"x" * 65536 + b"\r\n"
            for _ in range(total // 65536 + 1):
                send_all(conn, piece)
            return first_answer(conn)

    return exchange


def slow_header(pause: float, lines: int) -> Callable[[Target], Observed]:
    """Sends a header one field at a time, `pause` seconds apart."""

    def exchange(target: Target) -> Observed:
        with target.connect() as conn:
            send_all(conn, b"GET /acq/list HTTP/1.1\r\nHost: test\r\n")
            for i in range(lines):
                if select.select([conn], [], [], pause)[0]:
                    break  # answered: read it before sending into a closing connection
                send_all(conn, b"X-Slow-%d: 1\r\n" % i)
            return first_answer(conn)

    return exchange


def stalled_body(target: Target) -> Observed:
    with target.connect() as conn:
        send_all(conn, head("PUT", UPLOAD, "Content-Length: 100") + b"0123456789")
        return first_answer(conn)


def silent_connection(target: Target) -> Observed:
    with target.connect() as conn:
        return first_answer(conn)


def idle_after_a_request(target: Target) -> Observed:
    """A kept-alive connection, idle after its first answer: what comes next."""
    with target.connect() as conn:
        send_all(conn, head("GET", "/acq/list"))
        received = b""
        while b"\r\n\r\n" not in received or not received.endswith(b"}"):
            received += conn.recv(65536)
        assert received.startswith(b"HTTP/1.1 200")
        return first_answer(conn)


def idle_crowd(count: int) -> Callable[[Target], Observed]:
    """`count` connections that send nothing, more than the server has descriptors for; then
    the status of a normal request made while they are all still open."""

    def exchange(target: Target) -> Observed:
        conns = []
        try:
            for _ in range(count):
                conns.append(target.connect())
            return call("GET", "/acq/list")(target)
        finally:
            for conn in conns:
                conn.close()

    return exchange


# Metadata YAML, acquisition files and client mistakes. Each row works in acquisitions of its
# own name in the shared server's output directory and observes (status, error_id), with
# error_id None for a success whose body is null.

PARAMS = "params: {model: kelvicv3, channels: 8, windows: 4, samples: 32}\n"


def billion_laughs(levels: int = 9) -> str:
    """About 600 bytes standing for 10**levels nodes once every alias is expanded."""
    lines = ["  l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]"]
    for level in range(1, levels):
        aliases = ", ".join([f"*l{level - 1}"] * 10)
        lines.append(f"  l{level}: &l{level} [{aliases}]")
    return PARAMS + "registers:\n" + "\n".join(lines) + "\n"


def acquisition(output: Path, name: str) -> Path:
    (output / name).mkdir(parents=True)
    (output / name / "metadata.yml").write_text(METADATA)
    return output / name


def fifos_in(name: str, *files: str) -> Callable[[Target], None]:
    """Acquisition `name` with FIFOs in place of `files` (metadata.yml included)."""

    def prepare(target: Target) -> None:
        directory = acquisition(target.output, name)
        for file in files:
            (directory / file).unlink(missing_ok=True)
            os.mkfifo(directory / file)

    return prepare


def nothing(target: Target) -> None:
    pass


def answer(prepare: Callable[[Target], None], method: str, path: str, params: dict,
           body: bytes | str | None = None, headers: dict | None = None
           ) -> Callable[[Target], Observed]:
    """Prepares the output directory, makes one request, and observes (status, error_id)."""

    def exchange(target: Target) -> Observed:
        prepare(target)
        conn = http.client.HTTPConnection(target.host, target.port, timeout=15)
        try:
            conn.request(method, f"{path}?{urlencode(params)}", body=body, headers=headers or {})
            response = conn.getresponse()
            content = json.loads(response.read() or b"null")
            return response.status, content and content["error_id"]
        finally:
            conn.close()

    return exchange


def create_with(name: str, metadata: str) -> Callable[[Target], Observed]:
    return answer(nothing, "POST", "/acq", {"name": name}, json.dumps({"metadata": metadata}),
                  {"Content-Type": "application/json"})


def reconnect_udp_with_the_same_addresses(target: Target) -> Observed:
    """Connects UDP to a silent board, then asks for the same connection again."""
    addresses = {"board": f"127.0.0.1:{free_port(socket.SOCK_DGRAM)}",
                 "receiver": f"127.0.0.1:{free_port(socket.SOCK_DGRAM)}"}
    assert answer(nothing, "PUT", "/connection/udp", addresses)(target) == (200, None)
    return answer(nothing, "PUT", "/connection/udp", addresses)(target)


@dataclass
class Case:
    id: str
    server: str  # a key of SERVERS
    exchange: Callable[[Target], Observed]
    expected: Observed


CASES = [
    # Lengths and bodies.
    Case("content-length-1tb", "default", send(head("PUT", UPLOAD, "Content-Length: 1000000000000")
                                              + b"abc"), 413),
    Case("content-length-just-over-limit", "default",
         send(head("PUT", UPLOAD, f"Content-Length: {GiB + 1}")), 413),
    Case("content-length-at-limit-few-bytes-sent", "default", claims_more_than_it_sends(GiB),
         CLOSED),
    Case("many-connections-claiming-large-bodies", "default", many_claims(40, GiB // 2), 200),
    Case("content-length-overflowing-64-bits", "default",
         send(head("PUT", UPLOAD, "Content-Length: 99999999999999999999999")), 400),
    Case("content-length-negative", "default", send(head("PUT", UPLOAD, "Content-Length: -1")),
         400),
    Case("content-length-not-a-number", "default",
         send(head("PUT", UPLOAD, "Content-Length: lots")), 400),
    Case("content-length-twice-differing", "default",
         send(head("PUT", UPLOAD, "Content-Length: 3", "Content-Length: 4") + b"abcd"), 400),
    Case("over-limit-body", "quick",
         send(head("PUT", UPLOAD, f"Content-Length: {(1 << 20) + 1}"), then=b"x" * 65536), 413),
    Case("over-limit-with-expect-continue", "quick",
         send(head("PUT", UPLOAD, f"Content-Length: {(1 << 20) + 1}", "Expect: 100-continue")),
         413),
    Case("over-limit-chunked", "quick", chunked_beyond_the_limit(2 << 20), 413),
    Case("chunk-size-not-hex", "quick",
         send(head("PUT", UPLOAD, "Transfer-Encoding: chunked") + b"zz\r\nabc\r\n0\r\n\r\n"), 400),
    Case("chunk-size-beyond-64-bits", "quick",
         send(head("PUT", UPLOAD, "Transfer-Encoding: chunked") + b"1ffffffffffffffff\r\nabc"),
         400),
    Case("chunk-data-longer-than-its-size", "quick",
         send(head("PUT", UPLOAD, "Transfer-Encoding: chunked") + b"3\r\nabcdef\r\n0\r\n\r\n"),
         400),
    Case("chunked-and-content-length", "quick",
         send(head("PUT", UPLOAD, "Transfer-Encoding: chunked", "Content-Length: 3")
              + b"3\r\nabc\r\n0\r\n\r\n"), 400),
    # Request lines and headers.
    Case("header-too-large", "default",
         send(head("GET", "/acq/list", "X-Big: " + "a" * 20000)), 431),
    Case("target-too-long", "default", send(head("GET", "/acq/list?" + "a" * 20000)), 431),
    Case("binary-garbage", "default", send(bytes(range(256)) * 4), 400),
    Case("bad-method-token", "default", send(b"G(T /acq/list HTTP/1.1\r\n\r\n"), 400),
    Case("bad-version", "default", send(b"GET /acq/list HTTP/9.x\r\n\r\n"), 400),
    Case("query-with-broken-escapes", "default", call("GET", "/acq/show?name=%zz%&len=%"), 400),
    # Slow and idle clients.
    Case("slow-header", "quick", slow_header(0.3, 10), 408),
    Case("stalled-body", "quick", stalled_body, 408),
    Case("silent-new-connection", "quick", silent_connection, CLOSED),
    Case("idle-keep-alive-connection", "quick", idle_after_a_request, CLOSED),
    Case("idle-connections-beyond-the-descriptor-limit", "few-descriptors", idle_crowd(400), 200),
    # Metadata YAML: refused as invalid metadata before anything is built or written.
    Case("yaml-alias-cycle", "default",
         create_with("cycle", PARAMS + "registers: &r {a: *r}\n"), (400, 1)),
    Case("yaml-billion-laughs", "default", create_with("laughs", billion_laughs()), (400, 1)),
    Case("yaml-nested-100000-deep", "default",
         create_with("deep", PARAMS + "registers: {a: " + "[" * 100000 + "]" * 100000 + "}\n"),
         (400, 1)),
    # FIFOs where regular files belong: refused at once, no pool thread waits for a writer.
    Case("fifo-as-metadata", "default",
         answer(fifos_in("fifo-meta", "metadata.yml"), "GET", "/acq/show",
                {"name": "fifo-meta", "metadata": "true"}), (500, 0)),
    Case("fifo-as-chunk-files", "default",
         answer(fifos_in("fifo-chunk", "0.bin", "0.idx"), "GET", "/acq/event",
                {"acquisition": "fifo-chunk", "index": 0}), (400, 10)),
    Case("fifo-as-misc-data-read", "default",
         answer(fifos_in("fifo-misc-r", "readout_metadata"), "GET", "/acq/misc-data",
                {"acquisition": "fifo-misc-r", "type": "readout_metadata"}), (500, 0)),
    Case("fifo-as-misc-data-write", "default",
         answer(fifos_in("fifo-misc-w", "readout_metadata"), "PUT", "/acq/misc-data",
                {"acquisition": "fifo-misc-w", "type": "readout_metadata"}, b"x"), (500, 0)),
    # Client mistakes: the endpoint's own 4xx error, not a server failure.
    Case("move-to-a-missing-parent", "default",
         answer(lambda target: acquisition(target.output, "move-a"), "PUT", "/acq/move",
                {"source_name": "move-a", "dest_name": "missing/move-a"}), (400, 1)),
    Case("move-to-an-over-long-name", "default",
         answer(lambda target: acquisition(target.output, "move-b"), "PUT", "/acq/move",
                {"source_name": "move-b", "dest_name": "x" * 300}), (400, 1)),
    Case("udp-board-port-0", "default",
         answer(nothing, "PUT", "/connection/udp",
                {"board": "127.0.0.1:0", "receiver": "127.0.0.1:0"}), (400, 1)),
    Case("udp-reconnect-with-the-same-addresses", "default",
         reconnect_udp_with_the_same_addresses, (200, None)),
]


def wait_for_port(host: str, port: int, process: subprocess.Popen, timeout: float = 20) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert process.poll() is None, process.communicate()
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"server on port {port} did not come up")


def free_port(kind: int = socket.SOCK_STREAM) -> int:
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start(name: str, root: Path) -> Target:
    config = SERVERS[name]
    port = free_port()
    output = root / name

    def limit_resources() -> None:
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_CAP, ADDRESS_SPACE_CAP))
        if "open_files" in config:
            files = config["open_files"]
            resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))

    process = subprocess.Popen(
        [sys.executable, "-m", "veskdaq_tools.server_cli", "--port", str(port),
         "--output", str(output), "--log-level", "info", *config["args"]],
        # Few malloc arenas: each reserves 64 MiB of address space per thread otherwise.
        env=dict(os.environ, XDG_DATA_HOME=str(root / "xdg"), MALLOC_ARENA_MAX="2"),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        preexec_fn=limit_resources,
    )
    target = Target("127.0.0.1", port, output, process)
    wait_for_port(target.host, port, process)
    return target


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    """Starts each configuration of SERVERS on first use; stops them all at the end."""
    root = tmp_path_factory.mktemp("hostile")
    running: dict[str, Target] = {}

    def get(name: str) -> Target:
        if name not in running:
            running[name] = start(name, root)
        return running[name]

    yield get
    for target in running.values():
        target.process.send_signal(signal.SIGTERM)
        target.process.communicate(timeout=10)


@pytest.fixture(scope="module", autouse=True)
def enough_descriptors_for_the_client():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def still_serves(target: Target) -> None:
    """A normal request that goes through a worker, answered as usual."""
    conn = http.client.HTTPConnection(target.host, target.port, timeout=15)
    try:
        conn.request("GET", "/acq/output")
        response = conn.getresponse()
        assert (response.status, response.read()) == (200, b'{"name":null}')
    finally:
        conn.close()


@pytest.mark.parametrize("case", CASES, ids=[case.id for case in CASES])
def test_hostile_request_gets_its_answer_and_the_server_carries_on(servers, case):
    target = servers(case.server)
    still_serves(target)
    baseline = target.rss()
    assert case.exchange(target) == case.expected
    assert target.process.poll() is None, target.process.communicate()[1]
    still_serves(target)
    assert target.rss() - baseline < RSS_GROWTH_LIMIT


def test_fifos_do_not_exhaust_the_blocking_pool(servers):
    """More FIFO reads at once than the pool has threads: each is refused, none holds a thread."""
    target = servers("default")
    names = [f"pool-{n}" for n in range(24)]
    for name in names:
        fifos_in(name, "metadata.yml")(target)
    shown = [answer(nothing, "GET", "/acq/show", {"name": name, "metadata": "true"})(target)
             for name in names]
    assert shown == [(500, 0)] * len(names)
    assert answer(nothing, "GET", "/acq/show-all", {"metadata": "true"})(target) == (500, 0)
    assert call("GET", "/server/debug-info")(target) == 200
    still_serves(target)
