"""``veskdaq-demo --boards N``: one run over several boards on one machine.

Starts N ``veskdaq-server`` processes and N simulated boards on loopback, writes a run plan
for them (the trigger, the last board, starts last and stops first), runs it with the run
controller while every board streams its events, stops, then opens the run from its summary
with ``veskacq.open_run`` and checks that every board's acquisition holds, byte for byte, the
events that board sent.
"""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from typing import Any, Callable, Optional, Sequence

import veskacq
from veskdaq_tools.run import Run, load_plan
from veskdaq_tools.run.table import LiveTable
from veskdaq_tools.sim import BoardSimulator, format_address

SERVER_START_TIMEOUT = 20.0
SETTLE_SECONDS = 3.0
# Each board's default data rate: the servers share one machine with their boards.
BYTES_PER_SECOND_PER_BOARD = 20e6


def free_port(kind: int = socket.SOCK_STREAM, host: str = "127.0.0.1") -> int:
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


class ServerProcess:
    """``veskdaq-server`` in a process of its own, on a free loopback port."""

    def __init__(self, output: str, log: Optional[str] = None,
                 options: Sequence[str] = ()) -> None:
        self.output = output
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        os.makedirs(output, exist_ok=True)
        self.log = log or os.path.join(output, os.pardir, f"server-{self.port}.log")
        with open(self.log, "ab") as log_file:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "veskdaq_tools.server_cli", "--port", str(self.port),
                 "--output", output, *options], stdout=log_file, stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL,
                env={**os.environ, "NO_COLOR": "1",
                     "XDG_DATA_HOME": os.path.join(output, os.pardir, "logs")})
        deadline = time.monotonic() + SERVER_START_TIMEOUT
        while not self.answers():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"veskdaq-server on port {self.port} did not start; "
                                   f"see {self.log}")
            time.sleep(0.05)

    def answers(self) -> bool:
        try:
            with urllib.request.urlopen(self.url + "/server/stats", timeout=1) as response:
                return response.status == 200
        except OSError:
            return False

    def kill(self) -> None:
        self.process.kill()
        self.process.wait(timeout=10)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()


def write_plan(folder: str, servers: list[ServerProcess], boards: list[BoardSimulator],
               names: list[str], extra: str = "") -> str:
    """A plan for the servers and simulated boards (board i on server i), written to
    folder/run-plan.yml with each board's metadata and pedestals beside it."""
    lines = ["name: run{number:06d}", "state_file: runs/state.json", "servers:"]
    lines += [f"  {name}-server: {server.url}" for name, server in zip(names, servers)]
    lines.append("boards:")
    for name, board in zip(names, boards):
        files = board.write_files(os.path.join(folder, name))
        receiver = ("127.0.0.1", free_port(socket.SOCK_DGRAM))
        board.receiver = receiver
        lines += [
            f"  {name}:",
            f"    server: {name}-server",
            f"    connection: {{udp: {{board: '{format_address(board.address)}', "
            f"receiver: '{format_address(receiver)}'}}}}",
            f"    data_format: {{model: {board.model}, events: '{board.event_stop_word.hex()}', "
            f"answers: '{board.answer_stop_word.hex()}'}}",
            f"    metadata: {os.path.relpath(files[0], folder)}",
            f"    files: {{pedestals_calibration: {os.path.relpath(files[1], folder)}}}",
        ]
    path = os.path.join(folder, "run-plan.yml")
    with open(path, "w", encoding="utf-8") as file:
        file.write("\n".join(lines) + "\n" + extra)
    return path


def stream_all(boards: list[BoardSimulator], events: int, rate: float) -> list[threading.Thread]:
    threads = [threading.Thread(target=board.stream, args=(events, rate), daemon=True)
               for board in boards]
    for thread in threads:
        thread.start()
    return threads


def wait_until_stored(run: Run, counts: dict[str, int], on_status: Callable[[dict], None],
                      senders: list[threading.Thread]) -> None:
    """Until every board's stored count reaches what it sent, or stands still after the
    boards are done."""
    last, last_change = None, time.monotonic()
    while not run.wait(0.2, on_status=on_status):
        status = run.status()
        stored = {b["name"]: b["events"] for b in status["boards"]}
        if all(stored[name] >= count for name, count in counts.items()):
            return
        if stored != last:
            last, last_change = stored, time.monotonic()
        if not any(t.is_alive() for t in senders) and time.monotonic() - last_change > \
                SETTLE_SECONDS:
            return


def check_run(summary_path: str, root: str, boards: dict[str, BoardSimulator],
              counts: dict[str, int]) -> list[str]:
    """Every stored event of every board byte for byte as sent: the problems found."""
    problems = []
    run = veskacq.open_run(summary_path, root=root)
    for name, acquisition in zip(run.boards, run):
        stored = len(acquisition)
        if stored != counts[name]:
            problems.append(f"{name}: {stored:,} events stored, {counts[name]:,} sent")
        for index in range(stored):
            if acquisition.raw_event(index)["rawdata"] != boards[name].event(index):
                problems.append(f"{name}: event {index} differs from what the board sent")
                break
    return problems


def run_demo(args: Any, show: Callable[[str], None], terminal: bool) -> int:
    output = os.path.abspath(args.output)
    names = [f"board{i}" for i in range(1, args.boards)] + ["trigger"]
    servers: list[ServerProcess] = []
    boards: list[BoardSimulator] = []
    try:
        for name in names:
            servers.append(ServerProcess(os.path.join(output, "servers", f"{name}-server")))
            boards.append(BoardSimulator(("127.0.0.1", 0), model=args.model,
                                         seed=args.seed + len(boards)).start())
        plan = load_plan(write_plan(output, servers, boards, names))
        show(f"{len(names)} servers ({', '.join(s.url for s in servers)}) and {len(names)} "
             f"simulated {args.model} boards; plan {plan.path}\n")
        by_name = dict(zip(names, boards))
        rate = args.rate
        if rate is None:
            rate = round(BYTES_PER_SECOND_PER_BOARD / len(boards[0].event(0)))
        table = LiveTable(show, terminal)
        with Run(plan, board_sent=lambda name: by_name[name].next_event) as run:
            senders = stream_all(boards, args.events, rate)
            wait_until_stored(run, {n: args.events for n in names}, table.update, senders)
            for sender in senders:
                sender.join()
            run.stop("every board's events are stored")
            table.update(run.status(), final=True)
        counts = {name: board.next_event for name, board in by_name.items()}
        problems = [f"{name}: sent {count:,} events of {args.events:,}"
                    for name, count in counts.items() if count != args.events]
        problems += check_run(run.summary_path or "", os.path.join(output, "servers"), by_name,
                             counts)
        show(_summary(run, problems))
        return 0 if not problems and run.state == "stopped" else 1
    finally:
        for board in boards:
            board.close()
        for server in servers:
            server.stop()


def _summary(run: Run, problems: list[str]) -> str:
    lines = ["", f"  run {run.number}: {run.acquisition} on every server, {run.state}"]
    for board in (run.summary or {}).get("boards", []):
        check = board["conservation"]["board"]
        lines.append(f"  {board['name']:>8}: selected {board['selected_at']}, "
                     f"{board['events']:,} events stored of {check['sent']:,} sent, "
                     f"drops {sum(board['drops'].values()):,}")
    lines.append(f"  summary: {run.summary_path}")
    lines += [f"  problem: {problem}" for problem in problems]
    lines.append("  result: " + ("FAILED" if problems else "OK: every event byte for byte"))
    return "\n".join(lines) + "\n"
