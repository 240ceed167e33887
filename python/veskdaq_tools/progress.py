"""A progress line for the tools: redrawn in place on a terminal, a line now and then elsewhere."""

from __future__ import annotations

import time
from typing import Callable


class Progress:
    """One line redrawn in place on a terminal; elsewhere (a log, CI) a line every few
    seconds."""

    def __init__(self, show: Callable[[str], None], terminal: bool) -> None:
        self.show = show
        self.terminal = terminal
        self.last = 0.0

    def update(self, text: str, final: bool = False) -> None:
        interval = 0.2 if self.terminal else 2.0
        if not final and time.monotonic() - self.last < interval:
            return
        self.last = time.monotonic()
        self.show("\r" + text + "\n" * final if self.terminal else text + "\n")
