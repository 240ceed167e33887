"""``veskdaq-verify PATH...``: checks acquisitions without trusting them.

Exit status 0 only when every acquisition holds. Prints a summary per acquisition (events,
chunks, bytes, what the record says was dropped while recording, what is wrong), or with
``--json`` one document listing each problem with its chunk, entry and kind.
"""

from __future__ import annotations

import json
import sys
import time
from typing import Any, Optional

import veskacq
from veskdaq_tools import argument_parser
from veskdaq_tools.progress import Progress

# Problems printed per acquisition in the summary; --json lists them all.
SHOWN_PROBLEMS = 12
# Recording periods of the record shown one by one; the earlier ones are summed up.
SHOWN_PERIODS = 4
# Below this many bytes there is no progress line: the check ends before one would be read.
PROGRESS_FROM_BYTES = 100 << 20


def _parse_args(argv: Optional[list[str]]) -> Any:
    parser = argument_parser(
        "veskdaq-verify",
        "Check acquisitions on disk: index entries, chunk numbering, unfinished tails, the "
        "record's counts and that every event parses. Exit status 0 only when all hold.")
    parser.add_argument("paths", nargs="+", metavar="PATH", help="acquisition directories")
    parser.add_argument("--json", action="store_true",
                        help="print one JSON document listing each problem with its kind")
    return parser.parse_args(argv)


def _bytes_text(count: float) -> str:
    for unit in ("B", "kB", "MB", "GB", "TB"):
        if count < 1000 or unit == "TB":
            return f"{count:.0f} {unit}" if unit == "B" else f"{count:.1f} {unit}"
        count /= 1000
    return ""


def _progress_reporter(path: str, terminal: bool) -> Any:
    def show(text: str) -> None:
        sys.stderr.write(text)
        sys.stderr.flush()

    progress = Progress(show, terminal)
    started = time.monotonic()

    def report(done: int, total: int) -> None:
        if total < PROGRESS_FROM_BYTES:
            return
        width = 30
        filled = width * done // total
        rate = done / 1e6 / max(time.monotonic() - started, 1e-9)
        progress.update(f"  [{'#' * filled}{'.' * (width - filled)}] {_bytes_text(done)} / "
                        f"{_bytes_text(total)}  {rate:6.1f} MB/s  {path}", final=done == total)

    return report


def _drops(counters: Any, prefix: str = "") -> list[tuple[str, int]]:
    """The non-zero counters under "dropped", by their dotted name."""
    found: list[tuple[str, int]] = []
    if isinstance(counters, dict):
        for key, value in counters.items():
            found += _drops(value, f"{prefix}{key}.")
    elif isinstance(counters, (int, float)) and counters:
        found.append((prefix.rstrip("."), int(counters)))
    return found


def _described(value: Any, missing: str) -> str:
    """A connection or data format of the record in one line."""
    if isinstance(value, dict):
        return ", ".join(f"{key} {item}" for key, item in value.items() if item is not None)
    return missing if value is None else str(value)


def _connection_text(connection: Any) -> str:
    """"udp, board_ip 127.0.0.1, board_port 1234, ..." from the connection's description."""
    if not isinstance(connection, dict) or not connection.get("connection_type"):
        return _described(connection, "none")
    info = connection.get("connection_info")
    details = _described(info, "") if isinstance(info, dict) else ""
    return ", ".join(text for text in (str(connection["connection_type"]), details) if text)


def _record_lines(record: Optional[dict[str, Any]]) -> list[str]:
    if record is None:
        return ["  record: none (recorded before acquisitions kept one)"]
    periods = [p for p in record.get("periods", []) if isinstance(p, dict)]
    lines = []
    if len(periods) > SHOWN_PERIODS:
        earlier = len(periods) - SHOWN_PERIODS
        total: dict[str, int] = {}
        for period in periods[:earlier]:
            counters = period.get("counters")
            for name, value in _drops(counters.get("dropped", {}) if isinstance(counters, dict)
                                      else {}):
                total[name] = total.get(name, 0) + value
        dropped = ", ".join(f"{name} {value:,}" for name, value in total.items()) or "nothing"
        lines.append(f"  {earlier:,} earlier periods; dropped while recording them: {dropped}")
    for number, period in enumerate(periods, 1):
        if number <= len(periods) - SHOWN_PERIODS:
            continue
        lines.append(f"  period {number}: {period.get('start', '?')} to {period.get('end', '?')}"
                     f", ended {period.get('ended', '?')}")
        lines.append(f"    connection: {_connection_text(period.get('connection'))}")
        lines.append(f"    data format: {_described(period.get('data_format'), 'none')}")
        commands = period.get("board_commands")
        if isinstance(commands, list) and commands:
            lines.append(f"    register writes and reads: {len(commands):,}")
        counters = period.get("counters")
        counters = counters if isinstance(counters, dict) else {}
        stored = counters.get("stored") if isinstance(counters.get("stored"), dict) else {}
        if stored:
            lines.append(f"    stored {stored.get('events', 0):,} events, "
                         f"{_bytes_text(stored.get('bytes', 0))}")
        drops = _drops(counters.get("dropped", {}))
        if drops:
            lines.append("    dropped while recording: " +
                         ", ".join(f"{name} {value:,}" for name, value in drops))
        else:
            lines.append("    nothing dropped while recording")
    return lines


def summary(report: veskacq.VerifyReport) -> str:
    """What a person reads: one screen per acquisition."""
    verdict = "OK" if report.ok else "DAMAGED"
    lines = [f"{report.path}: {verdict}",
             f"  {report.events:,} events in {report.chunks:,} chunk{'s' * (report.chunks != 1)}, "
             f"{_bytes_text(report.bytes)} of events"]
    if not report.family_known:
        lines.append("  events not parsed: the board model names no known family")
    lines += _record_lines(report.record)
    counts = report.problem_counts()
    if counts:
        lines.append("  problems: " + ", ".join(f"{kind} {n:,}" for kind, n in counts.items()))
        for problem in report.problems[:SHOWN_PROBLEMS]:
            where = "" if problem.chunk is None else f"chunk {problem.chunk}: "
            lines.append(f"    {problem.kind}: {where}{problem.message}")
        hidden = sum(counts.values()) - min(len(report.problems), SHOWN_PROBLEMS)
        if hidden:
            lines.append(f"    ... and {hidden:,} more (--json lists them)")
    return "\n".join(lines)


def main(argv: Optional[list[str]] = None) -> int:
    args = _parse_args(argv)
    terminal = sys.stderr.isatty() and not args.json
    reports = []
    for path in args.paths:
        progress = _progress_reporter(path, terminal) if terminal else None
        report = veskacq.verify(path, progress=progress)
        reports.append(report)
        if not args.json:
            print(summary(report), flush=True)
    if args.json:
        print(json.dumps({"ok": all(report.ok for report in reports),
                          "acquisitions": [report.to_dict() for report in reports]}, indent=2))
    return 0 if all(report.ok for report in reports) else 1


if __name__ == "__main__":
    sys.exit(main())
