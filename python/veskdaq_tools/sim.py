"""A simulated board that speaks the board's UDP wire protocol.

``BoardSimulator`` binds a UDP socket (the board's address), takes commands from the server's
connection on it and sends its data stream to the receiver address from the same socket:

* every datagram it sends starts with a 16-byte header (``b"VSIM"``, a 32-bit datagram counter
  and a 64-bit nanosecond time stamp, big-endian), followed by up to 1484 bytes of the stream;
* with a board ``model`` (any of ``MODELS``) it streams events of that family,
  built by the native core ``veskdaq_sim`` from the same settings the parsers read: a pedestal
  per channel and window cell, noise (``noise``, a standard deviation) and a pulse at a random
  time whose height is drawn uniformly from ``amplitudes`` (min, max), windows that follow each
  other on the ring from a random start, and the event's sequence number in its header words.
  ``metadata()`` and ``pedestals_calibration()`` give the matching acquisition files, and
  ``event(n)`` regenerates event n byte for byte from the seed. Events are sent back to back as
  one stream, in full datagrams, paced by a rate or as fast as the socket takes them;
* every word of such an event before its stop word is below 0x2000, so a stop word with a byte
  of 0x20 or more at an even and at an odd position (and no overlap with itself or the other
  stop word) can only occur where an event ends; the native core refuses other stop words;
* without a model, ``send_events`` makes opaque events of a given size whose content never
  contains the first byte of either stop word;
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
import gzip
import ipaddress
import os
import pickle
import random
import signal
import socket
import struct
import sys
import threading
import time
from typing import Any, Optional

import veskdaq_sim
from veskdaq_tools import argument_parser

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

# Per board model: readout size of the simulated board, the event stop word it uses unless told
# otherwise (only kelvicv3 and gorvan events have room for 4 bytes of it) and settings it
# writes into the metadata. Peloroc chip segments end in 0x1FFF rather than the default 0xFFFF
# so that every word before the stop word stays below 0x2000; falunv1 packages end in the
# event stop word, written as the stop_word setting, after the samples (package_len).
FAMILIES: dict[str, dict[str, Any]] = {
    "kelvicv3": {"channels": 4, "windows": 64, "samples": 64, "stop_word": "facefeed"},
    "tavikv3": {"channels": 4, "windows": 64, "samples": 64, "stop_word": "beef"},
    "pelorv2": {"channels": 4, "windows": 64, "samples": 64, "stop_word": "beef"},
    "gorvan": {"channels": 8, "windows": 64, "samples": 64, "stop_word": "facefeed"},
    "peloroc_pelor": {"channels": 8, "windows": 64, "samples": 64, "stop_word": "beef",
                      "settings": {"chip_stop_word": 0x1FFF}},
    "peloroc_tavik": {"channels": 8, "windows": 64, "samples": 64, "stop_word": "beef",
                      "settings": {"chip_stop_word": 0x1FFF}},
    "falunv1_mokur2": {"channels": 8, "windows": 64, "samples": 32, "stop_word": "beef"},
}
MODELS = tuple(FAMILIES)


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
        event_stop_word: Optional[bytes] = None,
        answer_stop_word: bytes = DEFAULT_ANSWER_STOP_WORD,
        seed: int = 0,
        model: Optional[str] = None,
        channels: Optional[int] = None,
        windows: Optional[int] = None,
        samples: Optional[int] = None,
        settings: Optional[dict[str, int]] = None,
        windows_read: int = 4,
        pool_size: int = 1024,
        noise: float = 3.0,
        amplitudes: tuple[float, float] = (200.0, 1500.0),
    ) -> None:
        if event_stop_word is None:
            family_word = FAMILIES[model]["stop_word"] if model in FAMILIES else None
            event_stop_word = bytes.fromhex(family_word) if family_word else DEFAULT_EVENT_STOP_WORD
        if not event_stop_word or not answer_stop_word:
            raise ValueError("the stop words must not be empty")
        self.event_stop_word = bytes(event_stop_word)
        self.answer_stop_word = bytes(answer_stop_word)
        self.model = model
        self.source: Optional[veskdaq_sim.EventSource] = None
        self._params: dict[str, Any] = {}
        if model is not None:
            if model not in FAMILIES:
                raise ValueError(f"no simulated events for board model {model!r}; "
                                 f"choose one of {', '.join(MODELS)}")
            defaults = FAMILIES[model]
            self._params = {
                "model": model,
                "channels": channels or defaults["channels"],
                "windows": windows or defaults["windows"],
                "samples": samples or defaults["samples"],
                **defaults.get("settings", {}),
                **(settings or {}),
            }
            if model == "falunv1_mokur2":
                self._params.setdefault("package_len", self._params["samples"] + 5)
                self._params.setdefault("stop_word", self.event_stop_word.hex())
            self.source = veskdaq_sim.EventSource(
                self.metadata(), self.event_stop_word, self.answer_stop_word, seed=seed,
                pool_size=pool_size, windows_read=windows_read, noise_sigma=noise,
                amplitudes=amplitudes)
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self._socket = socket.socket(family, socket.SOCK_DGRAM)
        self._socket.bind(address)
        self._socket.settimeout(0.05)
        self._streamer = veskdaq_sim.UdpStreamer(self._socket.fileno())
        self.receiver = receiver
        self.registers: dict[int, int] = {}
        self.commands: list[bytes] = []
        self.next_event = 0
        self._random = random.Random(seed)
        self._lock = threading.Lock()
        self._handled = threading.Condition()
        self._handled_count = 0  # commands fully handled (registers updated, answer sent)
        self._streaming = threading.Condition()
        self._streams = 0  # stream() calls running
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

    def metadata(self) -> str:
        """The acquisition's metadata.yml text for this board's events."""
        lines = ["params:"]
        lines += [f"  {key}: {value!r}" if isinstance(value, str) and key != "model"
                  else f"  {key}: {value}" for key, value in self._params.items()]
        lines.append("registers: {}")
        return "\n".join(lines) + "\n"

    def pedestals_calibration(self) -> bytes:
        """The acquisition's ``pedestals_calibration`` file: the pedestal table
        [channel][window][sample] pickled and gzipped."""
        return gzip.compress(pickle.dumps(self._require_source().pedestals(), protocol=4), mtime=0)

    def write_files(self, directory: str) -> list[str]:
        """Writes ``metadata.yml`` and ``pedestals_calibration`` into ``directory``."""
        os.makedirs(directory, exist_ok=True)
        paths = [os.path.join(directory, "metadata.yml"),
                 os.path.join(directory, "pedestals_calibration")]
        with open(paths[0], "w", encoding="utf-8") as file:
            file.write(self.metadata())
        with open(paths[1], "wb") as file:
            file.write(self.pedestals_calibration())
        return paths

    def event(self, n: int) -> bytes:
        """Event n of the stream (sequence number n), exactly as sent."""
        return self._require_source().event(n)

    def sequence_of(self, event: bytes) -> Optional[int]:
        """The sequence number an event carries (modulo ``2**36``), or None."""
        return self._require_source().sequence_of(event)

    def stream(self, count: int, rate: float = 0.0) -> tuple[int, int, int]:
        """Streams the next ``count`` events (sequence numbers from ``next_event`` on) at
        ``rate`` events per second, 0 for as fast as possible; blocks until they are sent or
        ``stop_stream()`` is called. Returns (events, datagrams, stream bytes) sent."""
        source = self._require_source()
        receiver = self._require_receiver()
        with self._streaming:
            self._streams += 1
        try:
            events, datagrams, sent = self._streamer.run(
                source, self.next_event, count, rate, receiver[0], receiver[1])
        finally:
            with self._streaming:
                self._streams -= 1
                self._streaming.notify_all()
        self.next_event += events
        return events, datagrams, sent

    def stop_stream(self) -> None:
        """Ends a ``stream()`` running on another thread, or the next one at its start."""
        self._streamer.stop()

    def _require_source(self) -> "veskdaq_sim.EventSource":
        if self.source is None:
            raise RuntimeError("this simulator has no board model")
        return self.source

    def _require_receiver(self) -> Address:
        if self.receiver is None:
            raise RuntimeError("no receiver address: give one or send a command first")
        return self.receiver

    def start(self) -> "BoardSimulator":
        """Starts answering commands on a background thread."""
        if self._thread is None:
            self._thread = threading.Thread(target=self._serve, name="board-sim", daemon=True)
            self._thread.start()
        return self

    def close(self) -> None:
        """Stops answering and streaming; a stream running on another thread ends before the
        socket closes."""
        self._stopping.set()
        with self._streaming:
            while self._streams:
                self._streamer.stop()
                self._streaming.wait(0.1)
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
        """Sends bytes of the board's stream, cut into datagrams of at most 1500 bytes; while
        events stream, they go out at the next border between two events."""
        receiver = self._require_receiver()
        self._streamer.send_stream(data, receiver[0], receiver[1])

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
        with self._handled:
            self._handled_count += 1
            self._handled.notify_all()

    def wait_for_commands(self, count: int, timeout: float = 5.0) -> bool:
        """Waits until `count` commands have been handled in all; False after `timeout` s."""
        with self._handled:
            return self._handled.wait_for(lambda: self._handled_count >= count, timeout)


def _parse_args(argv: Optional[list[str]]) -> argparse.Namespace:
    parser = argument_parser("veskdaq-sim",
                             "Simulate a board on UDP: answer register reads and stream events.")
    parser.add_argument("--board", default="127.0.0.1:4660", help="the board's address")
    parser.add_argument(
        "--receiver",
        help="where the board sends its data (default: the source of the first command)",
    )
    parser.add_argument("--model", choices=MODELS, default="kelvicv3",
                        help="board family of the events")
    parser.add_argument("--channels", type=int, help="channels (default: the family's)")
    parser.add_argument("--windows", type=int, help="windows of the ring (default: 64)")
    parser.add_argument("--samples", type=int, help="samples per window (default: 64)")
    parser.add_argument("--windows-read", type=int, default=4,
                        help="windows read per channel and event")
    parser.add_argument("--seed", type=int, default=0, help="seed of the simulated signals")
    parser.add_argument("--event-stop-word",
                        help="hex; default facefeed, or beef for tavikv3 and pelorv2")
    parser.add_argument("--answer-stop-word", default=DEFAULT_ANSWER_STOP_WORD.hex(), help="hex")
    parser.add_argument(
        "--event-size", type=int,
        help="send opaque events of this many bytes instead of the family's events")
    parser.add_argument("--rate", type=float, default=10.0,
                        help="events per second, 0 for as fast as possible")
    parser.add_argument(
        "--events", type=int, default=0, help="events to send, 0 for no end"
    )
    parser.add_argument("--write-files", metavar="DIR",
                        help="write the matching metadata.yml and pedestals_calibration to DIR")
    return parser.parse_args(argv)


def _make_simulator(args: argparse.Namespace) -> BoardSimulator:
    board = parse_address(args.board)
    receiver = parse_address(args.receiver) if args.receiver else None
    stop_word = bytes.fromhex(args.event_stop_word) if args.event_stop_word else None
    answer_word = bytes.fromhex(args.answer_stop_word)
    if args.event_size is not None:
        sim = BoardSimulator(board, receiver=receiver, event_stop_word=stop_word,
                             answer_stop_word=answer_word, seed=args.seed)
        sim.make_event(args.event_size)
        return sim
    return BoardSimulator(
        board, receiver=receiver, event_stop_word=stop_word, answer_stop_word=answer_word,
        seed=args.seed, model=args.model, channels=args.channels, windows=args.windows,
        samples=args.samples, windows_read=args.windows_read)


def _raise_keyboard_interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


def _stream_family_events(sim: BoardSimulator, count: int, rate: float) -> int:
    """Streams on a background thread so that Ctrl-C still reaches this one. The thread's end
    is awaited through an event: a Thread.join interrupted by Ctrl-C may not wait again."""
    done = threading.Event()

    def stream() -> None:
        try:
            sim.stream(count or 2**62, rate)
        finally:
            done.set()

    threading.Thread(target=stream, daemon=True).start()
    try:
        while not done.wait(0.2):
            pass
    except KeyboardInterrupt:
        sim.stop_stream()
        done.wait()
    return sim.next_event


def main(argv: Optional[list[str]] = None) -> int:
    args = _parse_args(argv)
    try:
        sim = _make_simulator(args)
        if args.write_files and sim.source is not None:
            for path in sim.write_files(args.write_files):
                print(f"veskdaq-sim: wrote {path}", flush=True)
    except (ValueError, OSError) as error:
        print(f"veskdaq-sim: {error}", file=sys.stderr)
        return 2
    kind = f"opaque {args.event_size}-byte" if sim.source is None else sim.model
    print(f"veskdaq-sim: board on {format_address(sim.address)}, {kind} events ending in "
          f"{sim.event_stop_word.hex()}, answers in {sim.answer_stop_word.hex()}; "
          "Ctrl-C to stop", flush=True)
    sent = 0
    # A service manager's SIGTERM stops the board like Ctrl-C does.
    previous = signal.signal(signal.SIGTERM, _raise_keyboard_interrupt)
    with sim:
        try:
            while sim.receiver is None:
                time.sleep(0.1)
            if sim.source is not None:
                sent = _stream_family_events(sim, args.events, args.rate)
            else:
                while args.events == 0 or sent < args.events:
                    sim.send_events(1, args.event_size)
                    sent += 1
                    time.sleep(1 / args.rate if args.rate > 0 else 0)
        except KeyboardInterrupt:
            pass
        finally:
            signal.signal(signal.SIGTERM, previous)
    print(f"veskdaq-sim: sent {sent} events", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
