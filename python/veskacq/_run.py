"""Opening a run from its summary: the acquisitions of every board, in the plan's start order.

The summary (written by ``veskdaq-run``) names, per board, its server and the acquisition; the
caller says where each server's acquisitions are on this machine.
"""

from __future__ import annotations

import json
import os
from typing import Any, Callable, Iterator, Mapping, Union

from veskacq._veskacq import Acquisition

MAX_SUMMARY_BYTES = 64 << 20
Root = Union[str, "os.PathLike[str]", Mapping[str, Any], Callable[[dict], Any]]


class Run:
    """The acquisitions of one run, in the plan's start order; iterable and indexable (by
    position or board name), and accepted by ``veskacq.dask`` as a list of acquisitions is."""

    def __init__(self, summary: dict, acquisitions: list[tuple[str, Acquisition]],
                 absent: list[str]) -> None:
        self.summary = summary
        self.number: int = summary["number"]
        self.name: str = summary["acquisition"]
        self.boards = [board for board, _ in acquisitions]
        self.acquisitions = [acquisition for _, acquisition in acquisitions]
        self.absent = absent  # boards whose recording never started

    def __len__(self) -> int:
        return len(self.acquisitions)

    def __iter__(self) -> Iterator[Acquisition]:
        return iter(self.acquisitions)

    def __getitem__(self, key: Union[int, str]) -> Acquisition:
        if isinstance(key, str):
            if key not in self.boards:
                raise KeyError(f"no board {key!r} recorded in run {self.name}")
            return self.acquisitions[self.boards.index(key)]
        return self.acquisitions[key]

    def __repr__(self) -> str:
        return f"<veskacq.Run {self.name} (number {self.number}): {', '.join(self.boards)}>"


def _directory_of(root: Root, board: dict, server: str) -> str:
    if callable(root):
        return os.fspath(root(board))
    if isinstance(root, Mapping):
        for key in (server, board["server"]):
            if key in root:
                return os.fspath(root[key])
        raise KeyError(f"root names no directory for server {server!r} ({board['server']})")
    return os.path.join(os.fspath(root), server)


def open_run(summary_path: Union[str, "os.PathLike[str]"], root: Root) -> Run:
    """The run of a summary (runs/run000042.json). `root` says where each server's
    acquisitions are: a mapping from the server's name in the plan (or its URL) to a directory,
    a function of the board's summary entry giving one, or one directory holding a folder per
    server name."""
    with open(summary_path, "rb") as file:
        data = file.read(MAX_SUMMARY_BYTES + 1)
    if len(data) > MAX_SUMMARY_BYTES:
        raise ValueError(f"{os.fspath(summary_path)}: larger than {MAX_SUMMARY_BYTES} bytes")
    try:
        summary = json.loads(data)
        boards = summary["boards"]
        servers = summary["plan"]["boards"]
    except (ValueError, KeyError, TypeError) as error:
        raise ValueError(f"{os.fspath(summary_path)} is not a run summary ({error})") from None
    acquisitions, absent = [], []
    for board in boards:
        if board.get("selected_at") is None:
            absent.append(board["name"])
            continue
        server = servers[board["name"]]["server"]
        path = os.path.join(_directory_of(root, board, server), board["acquisition"])
        acquisitions.append((board["name"], Acquisition(path)))
    return Run(summary, acquisitions, absent)
