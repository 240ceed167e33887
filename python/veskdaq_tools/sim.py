"""A simulated board that speaks the board's UDP wire protocol.

``BoardSimulator`` binds a UDP socket (the board's address), takes commands from the server's
connection on it and sends its data stream to the receiver address from the same socket:

* every datagram it sends starts with a 16-byte header (``b"VSIM"``, a 32-bit sequence number
  and a 64-bit nanosecond time stamp, big-endian), followed by up to 1484 bytes of the stream;
* events end in the event stop word; their content never contains the first byte of either
  stop word, so the stop word at the end is the only place an event or an answer can be cut;
* a register read ``AD rr ii ii`` (register ``rr``, command id ``ii ii``; longer commands are
  fine) is answered with ``AD rr vv vv ii ii`` and the answer stop word, where ``vv vv`` is
  the register's 16-bit value, big-endian;
* a register write ``AE rr vv vv`` sets register ``rr`` to ``vv vv``; other commands are only
  recorded.

It serves the end-to-end tests, the demo and client code written without hardware. The
console script ``veskdaq-sim`` runs one until Ctrl-C.
"""

from __future__ import annotations

import argparse
import ipaddress
import random
import socket
import struct
import sys
import threading
import time
from typing import Optional

HEADER_SIZE = 16
MAX_DATAGRAM = 1500
MAX_PAYLOAD = MAX_DATAGRAM - HEADER_SIZE
READ_COMMAND = 0xAD
WRITE_COMMAND = 0xAE
DEFAULT_EVENT_STOP_WORD = bytes.fromhex("facefeed")
DEFAULT_ANSWER_STOP_WORD = bytes.fromhex("cafe")
# A stop word ending a package of at most this many bytes (counted up to the end of an answer
# stop word at the same place) can only end an answer, so events must be longer.
MAX_ANSWER_SIZE = 16

Address = tuple[str, int]


def parse_address(text: str) -> Address:
    """``"127.0.0.1:4660"`` or ``"[::1]:4660"`` as ``(host, port)``; IP literals only."""
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise ValueError(f"not a socket address: {text!r}")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    ipaddress.ip_address(host)
    return host, int(port)


def format_address(address: Address) -> str:
    host, port = address[0], address[1]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


class BoardSimulator:
    """A board on a UDP socket; use as a context manager or call ``start()`` and ``close()``."""

    def __init__(
        self,
        address: Address = ("127.0.0.1", 0),
        *,
        receiver: Optional[Address] = None,
        event_stop_word: bytes = DEFAULT_EVENT_STOP_WORD,
        answer_stop_word: bytes = DEFAULT_ANSWER_STOP_WORD,
        seed: int = 0,
    ) -> None:
        if not event_stop_word or not answer_stop_word:
            raise ValueError("the stop words must not be empty")
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self._socket = socket.socket(family, socket.SOCK_DGRAM)
        self._socket.bind(address)
        self._socket.settimeout(0.05)
        self.event_stop_word = bytes(event_stop_word)
        self.answer_stop_word = bytes(answer_stop_word)
        self.receiver = receiver
        self.registers: dict[int, int] = {}
        self.commands: list[bytes] = []
        self._random = random.Random(seed)
        self._sequence = 0
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._forbidden = {self.event_stop_word[0], self.answer_stop_word[0]}
        self._allowed = bytes(b for b in range(256) if b not in self._forbidden)

    @property
    def address(self) -> Address:
        """The board's address, where it receives commands."""
        sockname = self._socket.getsockname()
        return sockname[0], sockname[1]

    @property
    def min_event_size(self) -> int:
        """The shortest event the server cuts as an event with these stop words."""
        return MAX_ANSWER_SIZE + 1 - len(self.answer_stop_word) + len(self.event_stop_word)

    def start(self) -> "BoardSimulator":
        """Starts answering commands on a background thread."""
        if self._thread is None:
            self._thread = threading.Thread(target=self._serve, name="board-sim", daemon=True)
            self._thread.start()
        return self

    def close(self) -> None:
        self._stopping.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        self._socket.close()

    def __enter__(self) -> "BoardSimulator":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def make_event(self, size: int) -> bytes:
        """A new event of ``size`` bytes, the event stop word included."""
        if size < self.min_event_size:
            raise ValueError(f"an event must have at least {self.min_event_size} bytes")
        content = size - len(self.event_stop_word)
        body = bytes(self._random.choice(self._allowed) for _ in range(content))
        return body + self.event_stop_word

    def send_events(
        self, count: int, size: int = 256, *, rate: Optional[float] = None
    ) -> list[bytes]:
        """Streams ``count`` new events (optionally at ``rate`` events per second); returns
        them in the order sent."""
        events = []
        started = time.monotonic()
        for index in range(count):
            event = self.make_event(size)
            self.send_stream(event)
            events.append(event)
            if rate:
                delay = started + (index + 1) / rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        return events

    def send_stream(self, data: bytes) -> None:
        """Sends bytes of the board's stream, cut into datagrams of at most 1500 bytes."""
        for offset in range(0, len(data), MAX_PAYLOAD):
            self._send_datagram(data[offset : offset + MAX_PAYLOAD])

    def _send_datagram(self, payload: bytes) -> None:
        if self.receiver is None:
            raise RuntimeError("no receiver address: give one or send a command first")
        with self._lock:
            header = b"VSIM" + struct.pack(">IQ", self._sequence & 0xFFFFFFFF, time.time_ns())
            self._sequence += 1
            self._socket.sendto(header + payload, self.receiver)

    def _serve(self) -> None:
        while not self._stopping.is_set():
            try:
                command, source = self._socket.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if self.receiver is None:
                self.receiver = (source[0], source[1])
            self._handle(command)

    def _handle(self, command: bytes) -> None:
        with self._lock:
            self.commands.append(command)
        if len(command) >= 4 and command[0] == READ_COMMAND:
            register = command[1]
            value = self.registers.get(register, 0)
            answer = bytes([READ_COMMAND, register]) + struct.pack(">H", value) + command[2:4]
            self.send_stream(answer + self.answer_stop_word)
        elif len(command) >= 4 and command[0] == WRITE_COMMAND:
            self.registers[command[1]] = struct.unpack(">H", command[2:4])[0]


def _parse_args(argv: Optional[list[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="veskdaq-sim",
        description="Simulate a board on UDP: answer register reads and stream events.",
    )
    parser.add_argument("--board", default="127.0.0.1:4660", help="the board's address")
    parser.add_argument(
        "--receiver",
        help="where the board sends its data (default: the source of the first command)",
    )
    parser.add_argument("--event-stop-word", default=DEFAULT_EVENT_STOP_WORD.hex())
    parser.add_argument("--answer-stop-word", default=DEFAULT_ANSWER_STOP_WORD.hex())
    parser.add_argument("--event-size", type=int, default=256, help="bytes per event")
    parser.add_argument("--rate", type=float, default=10.0, help="events per second")
    parser.add_argument(
        "--events", type=int, default=0, help="events to send, 0 for no end (default)"
    )
    return parser.parse_args(argv)


def main(argv: Optional[list[str]] = None) -> int:
    args = _parse_args(argv)
    try:
        board = parse_address(args.board)
        receiver = parse_address(args.receiver) if args.receiver else None
        sim = BoardSimulator(
            board,
            receiver=receiver,
            event_stop_word=bytes.fromhex(args.event_stop_word),
            answer_stop_word=bytes.fromhex(args.answer_stop_word),
        )
        sim.make_event(args.event_size)
    except (ValueError, OSError) as error:
        print(f"veskdaq-sim: {error}", file=sys.stderr)
        return 2
    print(f"veskdaq-sim: board on {format_address(sim.address)}; Ctrl-C to stop", flush=True)
    sent = 0
    with sim:
        try:
            while args.events == 0 or sent < args.events:
                if sim.receiver is None:
                    time.sleep(0.1)
                    continue
                sim.send_events(1, args.event_size)
                sent += 1
                time.sleep(1 / args.rate if args.rate > 0 else 0)
        except KeyboardInterrupt:
            pass
    print(f"veskdaq-sim: sent {sent} events", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
