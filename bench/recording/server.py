"""The server under test: `veskdaq-server` started for real, pinned with taskset, configured and
observed through its HTTP API and /proc."""

from __future__ import annotations

import os
import re
import socket
import subprocess
import time
from pathlib import Path
from typing import Any, Optional

import requests
from veskdaq_tools.server_cli import stop_child

from event_pattern import ANSWER_STOP_WORD, EVENT_STOP_WORD

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
# The events are opaque to the server: it cuts them at the stop words and stores them.
METADATA = "params:\n  model: kelvicv3\n  channels: 4\n  windows: 64\n  samples: 64\nregisters: {}\n"


def free_port(kind: int) -> int:
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def has_option(executable: Path, option: str) -> bool:
    """Whether this build's veskdaq-server takes `option`."""
    usage = subprocess.run([str(executable), "--help"], capture_output=True, text=True).stdout
    return re.search(rf"(?<![\w-]){re.escape(option)}(?![\w-])", usage) is not None


class Server:
    """One server process pinned to `cpus` (as taskset writes them) with its acquisitions under
    `root` and further command-line `options`; used as a context manager."""

    def __init__(self, executable: Path, root: Path, log: Path, cpus: str,
                 options: tuple[str, ...] = ()) -> None:
        self.root = root
        self.port = free_port(socket.SOCK_STREAM)
        self.receiver_port = free_port(socket.SOCK_DGRAM)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = requests.Session()
        self.log = open(log, "w")
        self.process = subprocess.Popen(
            ["taskset", "-c", cpus, str(executable), "--host", "127.0.0.1",
             "--port", str(self.port), "--output", str(root), "--log-level", "info", *options],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.pid = self.process.pid  # taskset execs the server in the same process
        deadline = time.monotonic() + 30
        while True:
            try:
                self.session.get(self.base + "/server/stats", timeout=1)
                break
            except requests.ConnectionError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"the server did not start; see {log}")
                time.sleep(0.1)

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        if self.process.poll() is None:
            try:
                self.session.put(self.base + "/server/shutdown", timeout=5)
            except requests.RequestException:
                pass
            stop_child(self.process)
        self.session.close()
        self.log.close()

    def api(self, method: str, path: str, **kwargs: Any) -> Any:
        try:
            response = self.session.request(method, self.base + path, timeout=30, **kwargs)
        except requests.ConnectionError:
            # The server closes a connection idle for its idle limit (60 s, a sustained run's
            # length); a request sent on it just then is refused unread. Asking or setting
            # again is harmless: once, on a fresh connection.
            if method not in ("GET", "PUT"):
                raise
            response = self.session.request(method, self.base + path, timeout=30, **kwargs)
        if response.status_code != 200:
            raise RuntimeError(f"{method} {path}: {response.status_code} {response.text}")
        return response.json() if response.content else None

    def connect(self, board: str) -> None:
        """Connects to the board over UDP and sets the data format."""
        self.api("PUT", "/connection/udp",
                 params={"board": board, "receiver": f"127.0.0.1:{self.receiver_port}"})
        self.api("PUT", "/server/data-format", params={
            "model": "kelvicv3", "events": EVENT_STOP_WORD.hex(),
            "answers": ANSWER_STOP_WORD.hex()})

    def start_recording(self, name: str) -> Path:
        self.api("POST", "/acq", params={"name": name}, json={"metadata": METADATA})
        self.api("PUT", "/acq/output", params={"name": name})
        return self.root / name

    def stop_recording(self) -> None:
        self.api("PUT", "/acq/output")

    def delete(self, name: str) -> None:
        self.api("DELETE", "/acq", params={"name": name})

    def stats(self) -> dict[str, Any]:
        return self.api("GET", "/server/stats")

    def register_read(self) -> Optional[float]:
        """One register read over HTTP: its round trip in seconds, None when the board's answer
        did not come in time (408)."""
        started = time.perf_counter()
        response = self.session.get(self.base + "/board/raw", timeout=30,
                                    json={"packages": ["AD05BEEF"]})
        elapsed = time.perf_counter() - started
        if response.status_code == 408:
            return None
        if response.status_code != 200 or \
                not response.json()["packages"][0].lower().startswith("ad05"):
            raise RuntimeError(f"unexpected answer to a register read: {response.status_code} "
                               f"{response.text}")
        return elapsed

    def settle(self, timeout: float = 120.0) -> dict[str, Any]:
        """Waits until the stored count and the bytes in flight have stood still for a second
        with nothing in flight, or for three seconds with bytes still held (the tail of a
        stream cut short waits for a stop word that never comes); returns the last stats."""
        deadline = time.monotonic() + timeout
        last, since = None, time.monotonic()
        while time.monotonic() < deadline:
            stats = self.stats()
            key = (stats["stored"]["events"], stats["in_flight"]["bytes"])
            if key != last:
                last, since = key, time.monotonic()
            elif time.monotonic() - since >= (1.0 if key[1] == 0 else 3.0):
                return stats
            time.sleep(0.1)
        return self.stats()

    # What /proc says about the process.
    def cpu_seconds(self) -> float:
        fields = Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime

    def sample(self) -> dict[str, float]:
        """Resident memory (MiB), threads and open file descriptors now."""
        status = Path(f"/proc/{self.pid}/status").read_text().splitlines()
        values = dict(line.split(":", 1) for line in status if ":" in line)
        return {"rss_mib": int(values["VmRSS"].split()[0]) / 1024,
                "threads": int(values["Threads"]),
                "fds": len(os.listdir(f"/proc/{self.pid}/fd"))}


def counts_since(after: dict[str, Any], before: Optional[dict[str, Any]]) -> dict[str, int]:
    """The drop and store counters of GET /server/stats counted between two answers."""
    def flat(stats: dict[str, Any]) -> dict[str, int]:
        d = stats["dropped"]
        out = {"received_datagrams": stats["received"]["datagrams"],
               "events_cut": stats["events_cut"],
               "stored_events": stats["stored"]["events"],
               "stored_bytes": stats["stored"]["bytes"],
               "stream_gaps": d["stream_gaps"],
               "datagrams_by_kernel": d["datagrams_by_kernel"],
               "datagrams_truncated": d["datagrams_truncated"]}
        out.update({f"bytes_{k}": v for k, v in d["bytes"].items()})
        out.update({f"events_{k}": v for k, v in d["events"].items()})
        return out
    a = flat(after)
    b = flat(before) if before else {k: 0 for k in a}
    return {k: a[k] - b.get(k, 0) for k in a}
