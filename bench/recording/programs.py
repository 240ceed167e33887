"""The recording benchmark's native programs, run as child processes: the board sender, the
reference receivers, the disk reference and the acquisition checker (bench/recording/*.cpp)."""

from __future__ import annotations

import json
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional

MAX_BYTES_IN_FLIGHT = 1 << 30  # the server's default bound on buffered board data
DIRECT_WRITE_BYTES = 32 << 20  # as much as (b) writes with one writev: 8 blocks of 4 MiB


def _json_line(process: subprocess.Popen, what: str) -> dict[str, Any]:
    line = process.stdout.readline()
    if not line.startswith("{"):
        raise RuntimeError(f"{what}: unexpected output {line!r}")
    return json.loads(line)


class Sender:
    """The native board sender, pinned to core `cpu`; used as a context manager."""

    def __init__(self, build: Path, cpu: int) -> None:
        self.process = subprocess.Popen(
            [str(build / "board_sender"), "--board", "127.0.0.1:0", "--cpu", str(cpu)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self.process.stdout.readline().split()
        if len(first) != 2 or first[0] != "board":
            self.close()
            raise RuntimeError(f"board_sender did not start: {first}")
        self.address = first[1]  # "127.0.0.1:port"

    def __enter__(self) -> "Sender":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _command(self, line: str) -> str:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return line

    def target(self, port: int) -> None:
        self._command(f"target 127.0.0.1 {port}")
        answer = self.process.stdout.readline().strip()
        if answer != "ok":
            raise RuntimeError(f"board_sender: {answer}")

    def stream(self, event_bytes: int, rate: float, seconds: float) -> dict[str, Any]:
        """Streams events at `rate` bytes/s (0: as fast as it can); returns what was sent:
        first, events, datagrams, bytes, answers, seconds."""
        self._command(f"stream {event_bytes} {rate:.0f} {seconds}")
        return _json_line(self.process, "board_sender")

    def bare(self, seconds: float) -> dict[str, Any]:
        """The bare reference on the sender's core: prebuilt segmented messages sent as fast as
        the socket takes them for `seconds`; returns what was sent, as stream() does."""
        self._command(f"bare {seconds}")
        return _json_line(self.process, "board_sender")

    def has_bare(self) -> bool:
        """Whether this sender has the bare reference (asked without its argument, it names
        it)."""
        self._command("bare")
        return self.process.stdout.readline().strip() == "error: bare SECONDS"

    def close(self) -> None:
        if self.process.poll() is None:
            try:
                self._command("quit")
                self.process.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()


@dataclass
class ReceiverRun:
    """What a reference receiver took of one stream."""

    sent: dict[str, Any]
    received: dict[str, Any]
    recording: bool  # the two-thread recorder (b), else the bare receiver (a)

    @property
    def lost(self) -> int:
        return self.sent["datagrams"] - self.received["datagrams"]

    @property
    def zero_loss(self) -> bool:
        r = self.received
        return self.lost == 0 and r["lost"] == 0 and r["kernel_drops"] == 0 and \
            r["buffer_drops"] == 0

    @property
    def offered_mb_s(self) -> float:
        return self.sent["bytes"] / self.sent["seconds"] / 1e6

    @property
    def stored_mb_s(self) -> float:
        """What it kept of the stream (written, or for the bare receiver received) per second
        of sending."""
        r = self.received
        return (r["written"] if self.recording else r["bytes"]) / self.sent["seconds"] / 1e6

    @property
    def loss_cause(self) -> Optional[str]:
        """What fell behind when datagrams were lost: the writes ("disk": the buffer between
        receiving and writing filled) or the receiving thread ("CPU")."""
        if self.zero_loss:
            return None
        return "disk" if self.received["buffer_drops"] else "CPU"

    @property
    def cpu_s_per_gb(self) -> float:
        stored = self.received["written"] if self.recording else self.received["bytes"]
        return self.received["cpu_seconds"] / (stored / 1e9) if stored else float("nan")


def receive(build: Path, sender: Sender, cpus: str, event_bytes: int, rate: float,
            seconds: float, record: Optional[Path] = None, direct: bool = False,
            bare: bool = False) -> ReceiverRun:
    """One stream from the sender into a reference receiver pinned to `cpus` (as taskset writes
    them): the bare receiver, or with `record` the two-thread recorder writing to that file
    (removed after), with `direct` bypassing the page cache; with `bare` the sender's bare
    reference instead of its events."""
    command = [str(build / "receiver_reference"), "--cpu", cpus,
               "--idle-seconds", "1", "--wait-seconds", "30"]
    if record is not None:
        command += ["--record", str(record), "--buffer-bytes", str(MAX_BYTES_IN_FLIGHT)]
        command += ["--direct"] if direct else []
    receiver = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        port = int(receiver.stdout.readline().split()[1])
        sender.target(port)
        sent = sender.bare(seconds) if bare else sender.stream(event_bytes, rate, seconds)
        received = _json_line(receiver, "receiver_reference")
        receiver.wait(timeout=30)
    finally:
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait()
        if record is not None:
            record.unlink(missing_ok=True)
    return ReceiverRun(sent, received, record is not None)


def disk_write(build: Path, path: Path, seconds: float, max_bytes: int,
               direct: bool = False) -> dict[str, Any]:
    """The disk's sustained write rate: appends for `seconds` (or `max_bytes`), fsync, file
    removed; with `direct` bypassing the page cache, in writes of DIRECT_WRITE_BYTES (a direct
    write waits for the disk, so only a large one keeps it busy)."""
    try:
        out = subprocess.run(
            [str(build / "disk_reference"), "--path", str(path), "--seconds", str(seconds),
             "--max-bytes", str(max_bytes)] +
            (["--direct", "--block-bytes", str(DIRECT_WRITE_BYTES)] if direct else []),
            check=True, capture_output=True, text=True).stdout
    finally:
        path.unlink(missing_ok=True)
    result = json.loads(out)
    result["mb_s"] = result["bytes"] / result["seconds"] / 1e6
    return result


def check_acquisition(build: Path, path: Path, event_bytes: int, first: int,
                      count: int) -> dict[str, Any]:
    """Every stored event of the acquisition at `path` checked against events
    [first, first + count) of the sender."""
    out = subprocess.run(
        [str(build / "acquisition_check"), "--path", str(path), "--event-bytes",
         str(event_bytes), "--first", str(first), "--count", str(count)],
        check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def sync_disk() -> None:
    """Writes dirty pages out, so that every run starts with the page cache in the same state."""
    os.sync()
