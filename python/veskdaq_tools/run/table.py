"""The live table of a run: one row per board, redrawn in place on a terminal about once a
second; elsewhere (a log, CI) plain lines every few seconds and whenever a board's state
changes."""

from __future__ import annotations

import time
from typing import Callable, Sequence

COLUMNS = ("board", "state", "events/s", "MB/s", "events stored", "drops", "reason")
PLAIN_INTERVAL = 5.0


def rows_of(boards: Sequence[dict]) -> list[tuple[str, ...]]:
    return [(b["name"], b["state"], f"{b['events_per_second']:,.0f}",
             f"{b['megabytes_per_second']:,.1f}", f"{b['events']:,}", f"{b['drops']:,}",
             b["reason"] or "") for b in boards]


def render(run_line: str, boards: Sequence[dict]) -> list[str]:
    """The table's lines: a heading with the run's state, the columns, a row per board."""
    rows = [COLUMNS, *rows_of(boards)]
    widths = [max(len(row[i]) for row in rows) for i in range(len(COLUMNS) - 1)]
    lines = [run_line]
    for row in rows:
        cells = [cell.rjust(width) if 2 <= i <= 5 else cell.ljust(width)
                 for i, (cell, width) in enumerate(zip(row, widths))]
        lines.append("  ".join(cells) + ("  " + row[-1] if row[-1] else ""))
    return lines


class LiveTable:
    """Shows a run's status through `show` (text written as is)."""

    def __init__(self, show: Callable[[str], None], terminal: bool) -> None:
        self.show = show
        self.terminal = terminal
        self._drawn = 0  # lines of the last drawing on the terminal
        self._last = 0.0
        self._states: tuple = ()

    def restart(self) -> None:
        """The next drawing starts on a new line, leaving what was written since in place."""
        self._drawn = 0

    def update(self, status: dict, final: bool = False) -> None:
        states = tuple((b["state"], b["reason"]) for b in status["boards"])
        interval = 1.0 if self.terminal else PLAIN_INTERVAL
        due = time.monotonic() - self._last >= interval
        if not (final or due or states != self._states):
            return
        self._last, self._states = time.monotonic(), states
        line = (f"{status['acquisition']} (run {status['number']}): {status['state']}, "
                f"{status['elapsed']:.0f} s")
        lines = render(line, status["boards"])
        if self.terminal:
            up = f"\x1b[{self._drawn}F" if self._drawn else ""
            self.show(up + "".join(f"\x1b[2K{text}\n" for text in lines))
            self._drawn = len(lines)
        else:
            self.show("".join(f"{text}\n" for text in lines))
