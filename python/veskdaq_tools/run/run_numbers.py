"""Run numbers, kept in a small state file next to the run summaries.

The state file holds ``{"next": N}``. Taking a number holds an exclusive ``flock`` on a lock
file beside it (``state.json.lock``), reads the file, and replaces it atomically (a temporary
file written and fsynced, renamed over it, the directory fsynced), so two controllers on the
same file never take the same number and a crash leaves either the old or the new number.
"""

from __future__ import annotations

import fcntl
import json
import os
from typing import Any

MAX_STATE_BYTES = 1 << 16


class StateFileError(RuntimeError):
    """The state file cannot be read or replaced."""


def replace_atomically(path: str, data: bytes) -> None:
    """Writes `data` to `path` so that a reader sees the old or the new content, never a part."""
    directory = os.path.dirname(os.path.abspath(path))
    temporary = f"{path}.{os.getpid()}.tmp"
    try:
        with open(temporary, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    descriptor = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def write_json(path: str, document: Any) -> None:
    replace_atomically(path, (json.dumps(document, indent=2) + "\n").encode())


class RunNumbers:
    """The run numbers of one state file."""

    def __init__(self, state_file: str) -> None:
        self.state_file = os.path.abspath(state_file)
        self.directory = os.path.dirname(self.state_file)

    def take(self) -> int:
        """The next run number, which no other controller on this file will get."""
        os.makedirs(self.directory, exist_ok=True)
        with open(self.state_file + ".lock", "a") as lock:
            fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
            try:
                number = self._read_next()
                write_json(self.state_file, {"next": number + 1})
            finally:
                fcntl.flock(lock.fileno(), fcntl.LOCK_UN)
        return number

    def peek(self) -> int:
        """The number the next run will take."""
        return self._read_next()

    def _read_next(self) -> int:
        try:
            with open(self.state_file, "rb") as file:
                data = file.read(MAX_STATE_BYTES + 1)
        except FileNotFoundError:
            return 1
        except OSError as error:
            raise StateFileError(f"{self.state_file}: {error.strerror}") from None
        try:
            number = json.loads(data)["next"]
            if isinstance(number, bool) or not isinstance(number, int) or number < 0:
                raise ValueError(number)
        except (ValueError, KeyError, TypeError):
            raise StateFileError(f"{self.state_file}: not a run-number state file "
                                 '(expected {"next": N}); fix or remove it') from None
        return number
