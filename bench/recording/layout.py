"""Which cores the recording benchmark gives to whom, from the cores this process may use: the
board sender on the first, the server on the next one and, where there are at least six, also on
the four after it; the references run on the server's widest set of cores, and the benchmark's
own Python process (the driver, the checker, the page's pollers) on whatever is left."""

from __future__ import annotations

import os
from dataclasses import dataclass


@dataclass(frozen=True)
class Layout:
    """A set of cores the server (or a reference) is pinned to."""

    cpus: tuple[int, ...]

    @property
    def name(self) -> str:
        return "1 core" if len(self.cpus) == 1 else f"{len(self.cpus)} cores"

    @property
    def key(self) -> str:
        return f"{len(self.cpus)}core"

    @property
    def taskset(self) -> str:
        """The cores as taskset and the native programs' --cpu take them."""
        return ",".join(str(c) for c in self.cpus)


@dataclass(frozen=True)
class Cores:
    sender: int
    layouts: tuple[Layout, ...]  # narrowest first
    driver: tuple[int, ...]  # may be empty: then the driver is not pinned

    @property
    def widest(self) -> Layout:
        return self.layouts[-1]

    def describe(self) -> dict:
        return {"sender": self.sender, "layouts": [list(l.cpus) for l in self.layouts],
                "references": list(self.widest.cpus), "driver": list(self.driver)}


def plan_cores(available: list[int] | None = None) -> Cores:
    cores = sorted(available if available is not None else os.sched_getaffinity(0))
    if len(cores) < 2:
        raise RuntimeError("the recording benchmark needs two cores: one for the sender, one "
                           "for the server")
    layouts = [Layout((cores[1],))]
    if len(cores) >= 6:
        layouts.append(Layout(tuple(cores[2:6])))
    used = 1 + sum(len(l.cpus) for l in layouts)
    return Cores(cores[0], tuple(layouts), tuple(cores[used:]))


def pin_driver(cores: Cores) -> None:
    """Keeps this process (and the checker it starts) off the sender's and the server's cores
    where cores are left for it."""
    if cores.driver:
        os.sched_setaffinity(0, cores.driver)
