"""The run controller: one run over the servers of a plan, through their HTTP API only.

``Run(plan).start()`` takes a run number, configures every board (connection, data format,
acquisition with its metadata and auxiliary files, register writes), then selects the outputs
in the start order. While the run goes on, one poller thread per board reads its server's
counters and output, and a supervisor marks a board failed (its server unreachable or
erroring, its output changed) or silent (no new event for the plan's silence timeout) at once,
stops the run at its first limit, and, with ``on_failure: stop``, at the first failure.
``stop()`` clears the outputs in the stop order, sends the registers after the stop, and
writes the summary. A run file beside the state file (``run000042.running.json``) holds the
controller's pid and the live status, for ``veskdaq-run status`` and ``stop`` in other
processes.
"""

from __future__ import annotations

import collections
import datetime
import functools
import os
import socket
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

from veskdaq_tools.run.client import ApiClient, ApiError
from veskdaq_tools.run.plan import BoardPlan, Plan
from veskdaq_tools.run.run_numbers import RunNumbers, write_json
from veskdaq_tools.run.summary import (SUMMARY_FORMAT, conservation, drop_count, flatten_drops,
                                       record_totals, summary_path)

# Board states, and the run's combined states.
CONFIGURED, RECORDING, STOPPED, FAILED, SILENT = (
    "configured", "recording", "stopped", "failed", "silent")
POLL_INTERVAL = 0.2  # seconds between two polls of a server: limits are seen within this
POLL_TIMEOUT = 2.0  # a poll that takes longer counts as a failed poll
FAILED_POLLS = 2  # polls failing in a row (each call tried three times) before a board fails
STOP_TIMEOUT = 15.0  # clearing an output waits for the server to make the chunk durable
RECORD_WAIT = 5.0  # for the record's last period to end after the output is cleared
RUN_FILE_INTERVAL = 1.0
RATE_WINDOW = 1.0  # seconds over which the rates are measured


class RunError(RuntimeError):
    """The run could not start, or stopped on a failure."""


def utc_now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def running_file(state_file: str, acquisition: str) -> str:
    return os.path.join(os.path.dirname(os.path.abspath(state_file)),
                        acquisition.replace("/", "_") + ".running.json")


@dataclass
class Board:
    """One board of the run as the controller sees it; guarded by the run's lock."""
    plan: BoardPlan
    client: ApiClient
    state: str = "new"
    reason: Optional[str] = None
    selection_sent: bool = False  # PUT /acq/output sent: the stop clears it, even if unanswered
    selected_at: Optional[str] = None
    cleared_at: Optional[str] = None
    baseline: dict = field(default_factory=dict)  # GET /server/stats before the selection
    latest: dict = field(default_factory=dict)
    events: int = 0
    bytes: int = 0
    events_cut: int = 0
    drops: int = 0
    events_per_second: float = 0.0
    megabytes_per_second: float = 0.0
    last_growth: float = 0.0  # monotonic time the events cut last grew
    # (monotonic time, events, bytes) of the polls of about the last second, for the rates
    samples: collections.deque = field(default_factory=lambda: collections.deque(maxlen=64))
    failed_polls: int = 0
    stop_errors: list = field(default_factory=list)

    def status(self) -> dict[str, Any]:
        return {"name": self.plan.name, "server": self.plan.server.url, "state": self.state,
                "reason": self.reason, "events": self.events, "bytes": self.bytes,
                "drops": self.drops, "events_per_second": self.events_per_second,
                "megabytes_per_second": self.megabytes_per_second}


def _since(now: Any, before: Any, *keys: str) -> int:
    """A counter of `GET /server/stats` (the path `keys`) less its value in `before`."""
    for key in keys:
        now, before = (now or {}).get(key, 0), (before or {}).get(key, 0)
    return int(now or 0) - int(before or 0)


class Run:
    """One run of a plan. Use as a context manager (start, then stop at the end of the block),
    or call start(), wait() or stop() yourself.

    `board_sent`, when given, tells for a board's name how many events the board sent (a
    simulated board knows), or None: the summary then holds the board's conservation check."""

    def __init__(self, plan: Plan, *, state_file: Optional[str] = None,
                 board_sent: Optional[Callable[[str], Optional[int]]] = None,
                 poll_interval: float = POLL_INTERVAL) -> None:
        self.plan = plan
        self.state_file = os.path.abspath(state_file or plan.state_file)
        self.board_sent = board_sent
        self.poll_interval = poll_interval
        self.number: Optional[int] = None
        self.acquisition: Optional[str] = None
        self.state = "new"
        self.stop_reason: Optional[str] = None
        self.started_at: Optional[str] = None
        self.stop_began_at: Optional[str] = None
        self.stopped_at: Optional[str] = None
        self.summary: Optional[dict] = None
        self.summary_path: Optional[str] = None
        self.boards = {name: Board(board, ApiClient(board.server))
                       for name, board in plan.boards.items()}
        self._lock = threading.RLock()
        self._ending = threading.Event()  # set when the stop begins
        self._ended = threading.Event()  # set when the stop is complete
        self._stopping = False
        self._started = 0.0
        self._recording_since = 0.0  # when the last output was selected
        self._threads: list[threading.Thread] = []

    # --- the public side -----------------------------------------------------------------

    def __enter__(self) -> "Run":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop("the run's block ended")

    def start(self) -> "Run":
        """Configures every board, then selects the outputs in the start order; returns once
        the run records. RunError if it cannot start (nothing is left recording then)."""
        if self.state != "new":
            raise RunError("a Run starts once; make a new one for the next run")
        self.number = RunNumbers(self.state_file).take()
        self.acquisition = self.plan.acquisition_name(self.number)
        self.started_at, self._started = utc_now(), time.monotonic()
        self.state = "configuring"
        self._write_run_file()
        try:
            self._configure_and_select()
        except KeyboardInterrupt:
            self.stop("interrupted while starting")
            raise
        return self

    def _configure_and_select(self) -> None:
        for board in self.boards.values():
            self._step(board, functools.partial(self._configure, board))
        if self._give_up():
            raise RunError(self._end(f"configuration failed: {self._failures()}"))
        self.state = "starting"
        for name in self.plan.start_order:
            board = self.boards[name]
            if board.state == CONFIGURED:
                self._step(board, functools.partial(self._select, board))
            if self._give_up():
                raise RunError(self._end(f"start failed: {self._failures()}"))
        self.state = "running"
        self._recording_since = time.monotonic()
        self._spawn("supervisor", self._supervise)
        for board in self.boards.values():
            if board.state == RECORDING:
                self._spawn(f"poll-{board.plan.name}", functools.partial(self._poll, board))

    def status(self) -> dict[str, Any]:
        """The run's state and every board's, as the live table shows them."""
        with self._lock:
            return {"number": self.number, "acquisition": self.acquisition,
                    "state": self.state, "reason": self.stop_reason, "pid": os.getpid(),
                    "elapsed": time.monotonic() - self._started if self._started else 0.0,
                    "started_at": self.started_at,
                    "boards": [self.boards[n].status() for n in self.plan.start_order]}

    def wait(self, timeout: Optional[float] = None,
             on_status: Optional[Callable[[dict], None]] = None) -> bool:
        """Waits until the run has stopped (at a limit, on a failure, or by stop()); calls
        `on_status` with the status about every 0.2 s. True once it has stopped."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self._ended.wait(0.2):
            if on_status is not None:
                on_status(self.status())
            if deadline is not None and time.monotonic() > deadline:
                return False
        return True

    def stop(self, reason: str = "stopped by the user") -> Optional[dict]:
        """Stops the run cleanly in the stop order (or waits for a stop already under way);
        returns the summary."""
        if self.state == "new":
            return None
        # The stop runs on a thread of its own, so that a KeyboardInterrupt here (a second
        # Ctrl-C in a notebook) cannot leave it half done.
        threading.Thread(target=self._end, args=(reason,), name="run-stop").start()
        while True:
            try:
                while not self._ended.wait(0.2):
                    pass
                return self.summary
            except KeyboardInterrupt:
                sys.stderr.write("already stopping the run cleanly, in the stop order; "
                                 "please wait\n")

    @property
    def stopping(self) -> bool:
        return self._ending.is_set()

    # --- starting ------------------------------------------------------------------------

    def _configure(self, board: Board) -> None:
        plan, call = board.plan, board.client.call
        call("PUT", f"/connection/{plan.connection_type}", plan.connection, idempotent=True)
        call("PUT", "/server/data-format", plan.data_format, idempotent=True)
        with open(plan.metadata_file, encoding="utf-8") as file:
            metadata = file.read()
        call("POST", "/acq", {"name": self.acquisition}, {"metadata": metadata})
        for kind, path in plan.files.items():
            with open(path, "rb") as file:
                call("PUT", "/acq/misc-data", {"acquisition": self.acquisition, "type": kind},
                     file.read(), idempotent=True)
        if plan.registers_before_start:
            call("PUT", "/board/raw", body={"packages": plan.registers_before_start})
        with self._lock:
            board.state = CONFIGURED

    def _select(self, board: Board) -> None:
        baseline = board.client.call("GET", "/server/stats", idempotent=True)
        board.selection_sent = True
        board.client.call("PUT", "/acq/output", {"name": self.acquisition}, idempotent=True)
        with self._lock:
            board.baseline = board.latest = baseline
            board.selected_at = utc_now()
            board.last_growth = time.monotonic()
            board.samples.append((board.last_growth, 0, 0))
            board.state = RECORDING

    def _step(self, board: Board, action: Callable[[], None]) -> None:
        """Runs one step on a board; a failure marks the board failed with its reason."""
        try:
            action()
        except (ApiError, OSError) as error:
            self._mark(board, FAILED, str(error))

    def _give_up(self) -> bool:
        """Whether the run cannot go on: a failure under on_failure stop, or no board left."""
        with self._lock:
            states = [b.state for b in self.boards.values()]
        if FAILED in states and self.plan.on_failure == "stop":
            return True
        return all(state == FAILED for state in states)

    def _failures(self) -> str:
        return "; ".join(f"{b.plan.name}: {b.reason}" for b in self.boards.values()
                         if b.state == FAILED)

    # --- while the run goes on -----------------------------------------------------------

    def _spawn(self, name: str, target: Callable[[], None]) -> None:
        thread = threading.Thread(target=target, name=f"run-{name}", daemon=True)
        self._threads.append(thread)
        thread.start()

    def _poll(self, board: Board) -> None:
        """Reads the board's server counters and output until the stop begins."""
        while not self._ending.wait(self.poll_interval):
            try:
                stats = board.client.call("GET", "/server/stats", idempotent=True,
                                          timeout=POLL_TIMEOUT)
                output = board.client.call("GET", "/acq/output", idempotent=True,
                                           timeout=POLL_TIMEOUT)
            except ApiError as error:
                if self._ending.is_set():
                    return
                with self._lock:
                    board.failed_polls += 1
                    if board.failed_polls >= FAILED_POLLS or not error.unreachable:
                        self._mark(board, FAILED, str(error))
                continue
            try:
                self._update(board, stats, time.monotonic())
            except (AttributeError, TypeError, ValueError):
                self._mark(board, FAILED, "the server answered counters that cannot be read")
                return
            name = output.get("name") if isinstance(output, dict) else None
            if name != self.acquisition and not self._ending.is_set():
                self._mark(board, FAILED, f"the server's output was changed to {name!r} "
                                          "outside the run")

    def _update(self, board: Board, stats: dict, now: float) -> None:
        with self._lock:
            if board.state == FAILED or self._ending.is_set():
                return
            board.failed_polls = 0
            events = _since(stats, board.baseline, "stored", "events")
            stored_bytes = _since(stats, board.baseline, "stored", "bytes")
            cut = _since(stats, board.baseline, "events_cut")
            board.samples.append((now, events, stored_bytes))
            while len(board.samples) > 2 and now - board.samples[1][0] >= RATE_WINDOW:
                board.samples.popleft()
            then, events_then, bytes_then = board.samples[0]
            seconds = max(now - then, 1e-3)
            board.events_per_second = max(events - events_then, 0) / seconds
            board.megabytes_per_second = max(stored_bytes - bytes_then, 0) / seconds / 1e6
            if cut > board.events_cut:
                board.last_growth = now
                if board.state == SILENT:
                    self._mark(board, RECORDING, None)
            board.events, board.bytes, board.events_cut = events, stored_bytes, cut
            board.drops = drop_count(stats) - drop_count(board.baseline)
            board.latest = stats

    def _mark(self, board: Board, state: str, reason: Optional[str]) -> None:
        with self._lock:
            if board.state == state and board.reason == reason:
                return
            board.state, board.reason = state, reason

    def _supervise(self) -> None:
        """Checks limits, silence and failures until the stop begins; may begin it."""
        last_run_file = 0.0
        while not self._ending.wait(0.05):
            reason = self._reason_to_stop(time.monotonic())
            if reason is not None:
                threading.Thread(target=self._end, args=(reason,), daemon=True,
                                 name="run-stop").start()
                return
            if time.monotonic() - last_run_file >= RUN_FILE_INTERVAL:
                last_run_file = time.monotonic()
                self._write_run_file()

    def _reason_to_stop(self, now: float) -> Optional[str]:
        limits = self.plan.limits
        with self._lock:
            for board in self.boards.values():
                if board.state == RECORDING and now - board.last_growth > \
                        self.plan.silence_timeout:
                    self._mark(board, SILENT,
                               f"no new events for {self.plan.silence_timeout:g} s")
            boards = list(self.boards.values())
            if limits.duration is not None and now - self._recording_since >= limits.duration:
                return f"duration limit of {limits.duration:g} s reached"
            for board in boards:
                if limits.events is not None and board.events >= limits.events:
                    return f"event limit of {limits.events:,} reached by {board.plan.name}"
                if limits.bytes is not None and board.bytes >= limits.bytes:
                    return f"byte limit of {limits.bytes:,} reached by {board.plan.name}"
            troubled = [b for b in boards if b.state in (FAILED, SILENT)]
            if troubled and self.plan.on_failure == "stop":
                return ("on_failure stop: " + "; ".join(f"{b.plan.name} {b.state}: {b.reason}"
                                                        for b in troubled))
            if all(b.state in (FAILED, STOPPED) for b in boards):
                return "no board is left recording"
            self.state = "degraded" if troubled else "running"
        return None

    # --- stopping ------------------------------------------------------------------------

    def _end(self, reason: str) -> str:
        """Stops the run once, whichever thread asks first; the others wait for it."""
        with self._lock:
            first = not self._stopping
            self._stopping = True
        if not first:
            self._ended.wait()
            return self.stop_reason or reason
        try:
            self.stop_reason, self.stop_began_at = reason, utc_now()
            self.state = "stopping"
            self._ending.set()
            # The pollers end by themselves; the stop does not wait for one stuck on its server.
            for name in self.plan.stop_order:
                self._stop_board(self.boards[name])
            for thread in self._threads:
                if thread is not threading.current_thread():
                    thread.join()
            self.stopped_at = utc_now()
            with self._lock:
                self.state = ("failed" if any(b.state in (FAILED, SILENT)
                                              for b in self.boards.values()) else "stopped")
            self._write_summary()
        finally:
            self._remove_run_file()
            for board in self.boards.values():
                board.client.close()
            self._ended.set()
        return reason

    def _stop_board(self, board: Board) -> None:
        """Clears the board's output (even if its server failed meanwhile, which may answer
        again) and sends the registers after the stop."""
        if not board.selection_sent:
            return
        call = board.client.call
        try:
            call("PUT", "/acq/output", idempotent=True, timeout=STOP_TIMEOUT)
            board.cleared_at = utc_now()
            if board.plan.registers_after_stop:
                call("PUT", "/board/raw", body={"packages": board.plan.registers_after_stop},
                     timeout=STOP_TIMEOUT)
        except ApiError as error:
            board.stop_errors.append(str(error))
            self._mark(board, FAILED, board.reason or f"could not stop: {error}")
            return
        # A silent board stays marked so in the summary, with its reason.
        if board.state in (RECORDING, CONFIGURED):
            with self._lock:
                board.state = STOPPED

    def _record(self, board: Board) -> Optional[dict]:
        """The acquisition's record once its last period has ended (None if unavailable)."""
        deadline = time.monotonic() + RECORD_WAIT
        record = None
        while True:
            try:
                shown = board.client.call("GET", "/acq/show",
                                          {"name": self.acquisition, "record": "true"},
                                          idempotent=True, timeout=STOP_TIMEOUT)
            except ApiError:
                return record
            record = shown.get("record") if isinstance(shown, dict) else None
            periods = (record or {}).get("periods") or []
            if not periods or periods[-1].get("ended") != "running" or board.state == FAILED \
                    or time.monotonic() > deadline:
                return record
            time.sleep(0.05)

    def _board_summary(self, board: Board) -> dict[str, Any]:
        record = self._record(board) if board.selected_at else None
        try:
            totals = record_totals(record)
        except (AttributeError, TypeError, ValueError):
            record, totals = None, record_totals(None)  # a record that cannot be read
        if record is None and board.selected_at:
            # Without the record (the server is gone), the last counters polled stand in.
            totals.update(events=board.events, bytes=board.bytes, events_cut=board.events_cut,
                          drops={cause: _since(board.latest, board.baseline, "dropped",
                                               *cause.split("."))
                                 for cause in flatten_drops(board.latest)})
        sent = self.board_sent(board.plan.name) if self.board_sent else None
        return {
            "name": board.plan.name, "server": board.plan.server.url,
            "acquisition": self.acquisition, "state": board.state, "reason": board.reason,
            "selected_at": board.selected_at, "cleared_at": board.cleared_at,
            "events": totals["events"], "bytes": totals["bytes"],
            "events_cut": totals["events_cut"], "drops": totals["drops"],
            "chunks": totals["chunks"], "periods": totals["periods"],
            "counted_from": "record" if record is not None else "stats",
            "stop_errors": board.stop_errors,
            "conservation": conservation(totals, sent),
        }

    def _write_summary(self) -> None:
        boards = [self._board_summary(self.boards[name]) for name in self.plan.start_order]
        with self._lock:
            for entry in boards:  # the status shows the final counts too
                board = self.boards[entry["name"]]
                board.events, board.bytes = entry["events"], entry["bytes"]
                board.events_per_second = board.megabytes_per_second = 0.0
        self.summary = {
            "format": SUMMARY_FORMAT, "number": self.number, "acquisition": self.acquisition,
            "state": self.state, "stop_reason": self.stop_reason,
            "started_at": self.started_at, "stop_began_at": self.stop_began_at,
            "stopped_at": self.stopped_at,
            "controller": {"host": socket.gethostname(), "pid": os.getpid()},
            "plan": self.plan.as_dict(), "boards": boards,
        }
        self.summary_path = summary_path(self.state_file, self.acquisition or "")
        write_json(self.summary_path, self.summary)

    def _write_run_file(self) -> None:
        status = self.status()
        status.update(plan=self.plan.path, state_file=self.state_file,
                      pid_start=_process_start(os.getpid()), updated_at=utc_now())
        try:
            write_json(running_file(self.state_file, self.acquisition or ""), status)
        except OSError:
            pass  # the run goes on; only status and stop from elsewhere miss it

    def _remove_run_file(self) -> None:
        try:
            os.unlink(running_file(self.state_file, self.acquisition or ""))
        except OSError:
            pass


def _process_start(pid: int) -> Optional[str]:
    """The process's start time in clock ticks since boot (field 22 of /proc/PID/stat): with the
    pid, it tells a live controller from a new process that reuses its pid."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as file:
            return file.read().rpartition(")")[2].split()[19]
    except (OSError, IndexError):
        return None
