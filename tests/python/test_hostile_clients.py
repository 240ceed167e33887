"""Hostile and clumsy clients: no request may crash, hang or bloat the server.

The rows cover lengths and bodies, request lines and headers, slow and idle clients, metadata
YAML that would crash or exhaust a parser, FIFOs where acquisition files belong, client
mistakes that must answer the endpoint's 4xx error rather than a server failure, and HTTP/2
connections that try to make the server hold decoded headers, answers or bodies, or to keep it
busy with resets and endless header blocks (`h2_attack`: these also check the server during
the attack and that its memory comes back once the connection is gone).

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

import h2.config
import h2.connection
import h2.events
import h2.settings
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


# HTTP/2 with prior knowledge. Each attack checks, while it is going on, that a normal
# HTTP/1.1 request is answered and that the server's memory stays within RSS_GROWTH_LIMIT, and
# once its connection is gone, that the memory comes back near what it was.

NEAR_IDLE = 16 << 20
GOAWAY = "goaway"


class H2Client:
    """One HTTP/2 connection driven by hand: requests, bodies, resets and raw frames."""

    def __init__(self, target: Target, settings: dict | None = None):
        self.sock = target.connect()
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.statuses: dict[int, int] = {}
        self.ended: set[int] = set()
        self.goaway: int | None = None
        self.closed = False
        self.flush()

    def flush(self) -> None:
        send_all(self.sock, self.conn.data_to_send())

    def request(self, method: str, path: str, end_stream: bool = True,
                extra: list | None = None) -> int:
        stream = self.conn.get_next_available_stream_id()
        headers = [(":method", method), (":scheme", "http"), (":path", path),
                   (":authority", "test"), *(extra or [])]
        self.conn.send_headers(stream, headers, end_stream=end_stream)
        self.flush()
        return stream

    def send_body(self, stream: int, remaining: int) -> int:
        """Sends what the flow-control windows allow of `remaining` bytes; how many it sent."""
        room = min(remaining, self.conn.local_flow_control_window(stream))
        sent = 0
        while sent < room:
            size = min(room - sent, self.conn.max_outbound_frame_size)
            self.conn.send_data(stream, b"x" * size)
            sent += size
        self.flush()
        return sent

    def pump(self, seconds: float, until: Callable[[], bool] = lambda: False) -> None:
        """Takes in what the server sends for `seconds` or until `until()` holds."""
        deadline = time.monotonic() + seconds
        while not until() and not self.closed and time.monotonic() < deadline:
            if not select.select([self.sock], [], [], 0.05)[0]:
                continue
            try:
                data = self.sock.recv(65536)
            except (ConnectionResetError, TimeoutError):
                data = b""
            if not data:
                self.closed = True
                break
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    self.statuses[event.stream_id] = int(dict(event.headers)[":status"])
                elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                    self.ended.add(event.stream_id)
                elif isinstance(event, h2.events.ConnectionTerminated) and self.goaway is None:
                    self.goaway = event.error_code
            self.flush()

    def close(self) -> None:
        self.sock.close()


class RawH2:
    """Frames written byte by byte after the preface, for what h2 refuses to send."""

    def __init__(self, target: Target):
        self.sock = target.connect()
        send_all(self.sock, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + self.frame(4, 0, 0, b""))

    @staticmethod
    def frame(kind: int, flags: int, stream: int, payload: bytes) -> bytes:
        return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + \
            stream.to_bytes(4, "big") + payload

    def goaway(self, seconds: float = 15) -> Observed:
        """The error code of the server's GOAWAY, or CLOSED."""
        received = b""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            while len(received) >= 9 and len(received) >= 9 + int.from_bytes(received[:3], "big"):
                length = int.from_bytes(received[:3], "big")
                if received[3] == 7:
                    return GOAWAY, int.from_bytes(received[13:17], "big")
                received = received[9 + length:]
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, TimeoutError):
                chunk = b""
            if not chunk:
                return CLOSED
            received += chunk
        return "no answer"


def during_attack(target: Target, baseline: int) -> None:
    still_serves(target)
    assert target.rss() - baseline < RSS_GROWTH_LIMIT


def back_near_idle(target: Target, baseline: int, seconds: float = 5) -> None:
    deadline = time.monotonic() + seconds
    while target.rss() - baseline >= NEAR_IDLE and time.monotonic() < deadline:
        time.sleep(0.2)
    assert target.rss() - baseline < NEAR_IDLE, f"{(target.rss() - baseline) >> 20} MiB kept"


def h2_attack(attack: Callable[[Target, Callable[[], None]], Observed]
              ) -> Callable[[Target], Observed]:
    """Runs `attack(target, check)`, where `check()` is called while the attack goes on."""

    def exchange(target: Target) -> Observed:
        baseline = target.rss()
        observed = attack(target, lambda: during_attack(target, baseline))
        back_near_idle(target, baseline)
        return observed

    return exchange


BIG_FIELD = ("x-big", "b" * 4000)  # fits the decoder's table; referenced again in 1 byte


def hpack_bomb(target: Target, check: Callable[[], None]) -> Observed:
    """A header a little over the limit (431), then one field referenced 8000 times: 8 KB on
    the wire, 32 MB decoded."""
    client = H2Client(target)
    try:
        over = client.request("GET", "/acq/list", extra=[BIG_FIELD] * 3)
        client.pump(5, lambda: over in client.ended)
        client.request("GET", "/acq/list", extra=[BIG_FIELD] * 8000)
        check()
        client.pump(10, lambda: client.goaway is not None)
        return client.statuses.get(over), client.goaway
    finally:
        client.close()


MISC_FILE = 4 << 20


def zero_window_large_answers(target: Target, check: Callable[[], None]) -> Observed:
    """A window of 0 and 100 requests for a file of 4 MiB: how many answers were begun, and
    what ends the connection though the client keeps it busy with PINGs."""
    directory = acquisition(target.output, "h2-window")
    (directory / "readout_metadata").write_bytes(os.urandom(MISC_FILE))
    client = H2Client(target, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    try:
        for _ in range(100):
            client.request("GET", "/acq/misc-data?acquisition=h2-window&type=readout_metadata")
        client.pump(2)
        check()
        begun = len(client.statuses)
        for _ in range(15):
            if client.goaway is not None or client.closed:
                break
            client.conn.ping(b"12345678")
            client.flush()
            client.pump(1)
        return begun <= 8, client.goaway is not None or client.closed
    finally:
        client.close()


BODY = 22 << 20


def many_unfinished_bodies(target: Target, check: Callable[[], None]) -> Observed:
    """Eight uploads of 22 MB on one connection, none finished: what the server lets in on all
    streams but the one it lets go on."""
    assert answer(nothing, "POST", "/acq", {"name": "h2-bodies"},
                  json.dumps({"metadata": METADATA}),
                  {"Content-Type": "application/json"})(target) == (200, None)
    client = H2Client(target)
    try:
        streams = [client.request("PUT", "/acq/misc-data?acquisition=h2-bodies&type="
                                  "readout_metadata", end_stream=False) for _ in range(8)]
        sent = dict.fromkeys(streams, 0)
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            for stream in streams:
                sent[stream] += client.send_body(stream, BODY - sent[stream])
            client.pump(0.05)
        check()
        held_back = sum(sent.values()) - max(sent.values())
        return held_back <= (16 << 20) + len(streams) * 65535
    finally:
        client.close()


def rapid_reset(target: Target, check: Callable[[], None]) -> Observed:
    """Streams opened and reset at once, 3000 of them: the answer to a request after them."""
    client = H2Client(target)
    try:
        for _ in range(3000):
            stream = client.request("GET", "/server/debug-info")
            client.conn.reset_stream(stream)
        client.flush()
        client.pump(1)
        check()
        if client.closed or client.goaway is not None:
            return GOAWAY, client.goaway
        last = client.request("GET", "/acq/list")
        client.pump(5, lambda: last in client.ended)
        return client.statuses.get(last)
    finally:
        client.close()


def continuation_flood(target: Target, check: Callable[[], None]) -> Observed:
    """A header block that never ends: CONTINUATION frames of new literal fields."""
    raw = RawH2(target)
    try:
        block = b"\x82\x86\x44\x09/acq/list\x41\x04test"
        send_all(raw.sock, raw.frame(1, 0x1, 1, block))
        field = b"\x00\x03x-a\x01a"
        for _ in range(2000):
            send_all(raw.sock, raw.frame(9, 0, 1, field * 100))
        check()
        return raw.goaway()
    finally:
        raw.sock.close()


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
    # HTTP/2: one connection may not make the server hold what it likes.
    Case("h2-hpack-bomb", "default", h2_attack(hpack_bomb), (431, 11)),
    Case("h2-zero-window-large-answers", "default", h2_attack(zero_window_large_answers),
         (True, True)),
    Case("h2-many-unfinished-bodies", "default", h2_attack(many_unfinished_bodies), True),
    Case("h2-rapid-reset", "default", h2_attack(rapid_reset), (GOAWAY, 2)),
    Case("h2-continuation-flood", "default", h2_attack(continuation_flood), (GOAWAY, 11)),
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
