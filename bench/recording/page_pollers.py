"""The server's page open in a few browser tabs, as far as the server can tell: each client polls
the page's live endpoints once a second on a connection of its own, the clients spread over the
second. Used as a context manager around a recording; `summary()` says what they got."""

from __future__ import annotations

import statistics
import threading
import time
from typing import Any

import requests

# What the debug page's live panel asks for every second.
ENDPOINTS = ("/monitor/event", "/monitor/histograms", "/server/history", "/server/alarms",
             "/server/stats")


class PagePollers:
    def __init__(self, base: str, clients: int = 3, period: float = 1.0) -> None:
        self.base, self.clients, self.period = base, clients, period
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.statuses: dict[str, dict[str, int]] = {path: {} for path in ENDPOINTS}
        self.seconds: list[float] = []
        self.threads = [threading.Thread(target=self.poll, args=(i,), daemon=True)
                        for i in range(clients)]

    def __enter__(self) -> "PagePollers":
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop.set()
        for thread in self.threads:
            thread.join(timeout=35)

    def poll(self, client: int) -> None:
        with requests.Session() as session:
            due = time.monotonic() + self.period * client / self.clients
            while not self.stop.wait(max(0.0, due - time.monotonic())):
                due += self.period
                for path in ENDPOINTS:
                    self.get(session, path)

    def get(self, session: requests.Session, path: str) -> None:
        started = time.perf_counter()
        try:
            status = str(session.get(self.base + path, timeout=30).status_code)
        except requests.RequestException as error:
            status = type(error).__name__
        elapsed = time.perf_counter() - started
        with self.lock:
            self.statuses[path][status] = self.statuses[path].get(status, 0) + 1
            self.seconds.append(elapsed)

    def summary(self) -> dict[str, Any]:
        with self.lock:
            ordered = sorted(self.seconds)
            statuses = {path: dict(by) for path, by in self.statuses.items()}
        pick = (lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1e3) \
            if ordered else (lambda q: float("nan"))
        return {"clients": self.clients, "period_s": self.period, "requests": len(ordered),
                "statuses": statuses,
                "p50_ms": statistics.median(ordered) * 1e3 if ordered else float("nan"),
                "p99_ms": pick(0.99), "max_ms": ordered[-1] * 1e3 if ordered else float("nan")}
