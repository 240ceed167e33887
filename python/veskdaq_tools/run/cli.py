"""``veskdaq-run``: start a run of a plan, show the runs in progress, stop one.

``start PLAN`` runs in the foreground with a live table until a limit, a failure (under
``on_failure: stop``), Ctrl-C or SIGTERM; ``status`` and ``stop`` find the runs in progress
through the run files beside the plan's state file (the controller's pid and live status).
"""

from __future__ import annotations

import glob
import json
import os
import signal
import sys
import time
from typing import Any, Callable, Optional

from veskdaq_tools import argument_parser
from veskdaq_tools.run.controller import Run, RunError, _process_start
from veskdaq_tools.run.plan import PlanError, load_plan
from veskdaq_tools.run.run_numbers import StateFileError
from veskdaq_tools.run.table import LiveTable, render

STOP_WAIT = 120.0  # seconds `stop` waits for the controller to finish its stop


def _parse_args(argv: Optional[list[str]]) -> Any:
    parser = argument_parser("veskdaq-run", "Run one acquisition over the servers of a run plan: "
                             "configure every board, start in order, watch, stop in order, "
                             "write the run's summary.")
    commands = parser.add_subparsers(dest="command", required=True)
    start = commands.add_parser("start", help="start a run and follow it until it stops")
    start.add_argument("plan", help="the run plan (YAML)")
    for name, text in (("status", "show the runs in progress"),
                       ("stop", "stop the runs in progress cleanly, in the stop order")):
        command = commands.add_parser(name, help=text)
        command.add_argument("plan", nargs="?", help="the run plan, to find its state file")
        command.add_argument("--state-file", help="the state file (instead of the plan's)")
    return parser.parse_args(argv)


class Interrupts:
    """SIGINT and SIGTERM ask once for a clean stop; a second one says the stop is under way.
    The handler writes with os.write: a buffered write may be under way when the signal comes."""

    def __init__(self) -> None:
        self.requested: Optional[str] = None
        self.stopping = False
        self._previous = {signum: signal.signal(signum, self._handle)
                          for signum in (signal.SIGINT, signal.SIGTERM)}

    def _handle(self, signum: int, frame: object) -> None:
        if self.requested is None and not self.stopping:
            self.requested = "interrupted (Ctrl-C)" if signum == signal.SIGINT else \
                "stopped by SIGTERM"
            os.write(1, b"\nstopping the run in the stop order...\n")
        else:
            os.write(1, b"\nalready stopping the run cleanly, in the stop order; please wait\n")

    def restore(self) -> None:
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)


def start(plan_path: str, show: Callable[[str], None], terminal: bool) -> int:
    plan = load_plan(plan_path)
    interrupts = Interrupts()
    table = LiveTable(show, terminal)
    run = Run(plan)
    try:
        show(f"configuring {len(plan.boards)} board(s) of {plan_path}\n")
        run.start()
        while not run.wait(0.2, on_status=table.update):
            if interrupts.requested is not None:
                interrupts.stopping = True
                table.restart()  # below the handler's message
                run.stop(interrupts.requested)
        interrupts.stopping = True
        table.update(run.status(), final=True)
    except RunError as error:
        show(f"veskdaq-run: {error}\n")
        if run.summary_path:
            show(f"summary: {run.summary_path}\n")
        return 1
    finally:
        if run.state not in ("new", "stopped", "failed"):
            run.stop("the controller is ending")
        interrupts.restore()
    show(_ending(run))
    return 0 if run.state == "stopped" else 1


def _ending(run: Run) -> str:
    summary = run.summary or {}
    lines = [f"{run.acquisition}: {run.state} ({run.stop_reason})"]
    for board in summary.get("boards", []):
        drops = {cause: n for cause, n in board["drops"].items() if n}
        check = board["conservation"]["board"] or board["conservation"]["server"]
        lines.append(f"  {board['name']}: {board['state']}, {board['events']:,} events, "
                     f"{board['bytes'] / 1e6:,.1f} MB, drops: {drops or 'none'}, "
                     f"conservation {'holds' if check['holds'] else 'FAILS'}"
                     + (f" ({board['reason']})" if board["reason"] else ""))
    lines.append(f"summary: {run.summary_path}")
    return "\n".join(lines) + "\n"


def running_runs(state_file: str) -> list[dict]:
    """The run files beside the state file, each with "alive": whether its controller runs."""
    runs = []
    directory = os.path.dirname(os.path.abspath(state_file))
    for path in sorted(glob.glob(os.path.join(glob.escape(directory), "*.running.json"))):
        try:
            with open(path, encoding="utf-8") as file:
                document = json.load(file)
            pid = int(document["pid"])
        except (OSError, ValueError, KeyError, TypeError):
            continue
        document["alive"] = (document.get("pid_start") is not None
                             and _process_start(pid) == document.get("pid_start"))
        document["run_file"] = path
        runs.append(document)
    return runs


def _state_file(args: Any) -> str:
    if args.state_file:
        return args.state_file
    if args.plan:
        return load_plan(args.plan).state_file
    raise PlanError("give the plan or --state-file")


def status(args: Any, show: Callable[[str], None]) -> int:
    runs = running_runs(_state_file(args))
    if not runs:
        show("no run in progress\n")
    for document in runs:
        if not document["alive"]:
            show(f"{document['acquisition']}: its controller (pid {document['pid']}) is gone; "
                 f"remove {document['run_file']} once its servers are checked\n")
            continue
        line = (f"{document['acquisition']} (run {document['number']}): {document['state']}, "
                f"{document['elapsed']:.0f} s, controller pid {document['pid']}")
        show("\n".join(render(line, document["boards"])) + "\n")
    return 0


def stop(args: Any, show: Callable[[str], None]) -> int:
    runs = [r for r in running_runs(_state_file(args)) if r["alive"]]
    if not runs:
        show("no run in progress\n")
        return 0
    for document in runs:
        os.kill(int(document["pid"]), signal.SIGTERM)
        show(f"{document['acquisition']}: asked its controller (pid {document['pid']}) to stop\n")
    deadline = time.monotonic() + STOP_WAIT
    while any(os.path.exists(r["run_file"]) for r in runs):
        if time.monotonic() > deadline:
            show("veskdaq-run: the controllers have not finished their stop yet\n")
            return 1
        time.sleep(0.1)
    show("stopped\n")
    return 0


def main(argv: Optional[list[str]] = None) -> int:
    args = _parse_args(argv)

    def show(text: str) -> None:
        sys.stdout.write(text)
        sys.stdout.flush()

    try:
        if args.command == "start":
            return start(args.plan, show, sys.stdout.isatty())
        return status(args, show) if args.command == "status" else stop(args, show)
    except (PlanError, StateFileError, OSError) as error:
        print(f"veskdaq-run: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
