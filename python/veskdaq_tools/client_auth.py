"""How the project's clients present a token to a server that has a token file.

A secret never travels on a command line (a process listing shows it): the tools read it from
a file (``--secret-file``, as ``veskdaq-token add --secret-file`` writes it) or from the
environment variable ``VESKDAQ_TOKEN``.
"""

from __future__ import annotations

import os
from typing import Optional

TOKEN_VARIABLE = "VESKDAQ_TOKEN"


def read_secret(path: str) -> str:
    """The secret kept in the file at ``path`` (its first line)."""
    with open(path, encoding="utf-8") as file:
        secret = file.readline().strip()
    if not secret:
        raise ValueError(f"{path} holds no secret")
    return secret


def secret_from(secret_file: Optional[str] = None) -> Optional[str]:
    """The secret of ``secret_file``, else of ``VESKDAQ_TOKEN``, else none."""
    if secret_file:
        return read_secret(secret_file)
    return os.environ.get(TOKEN_VARIABLE) or None


def bearer_headers(secret: Optional[str]) -> dict[str, str]:
    """The header that carries ``secret``; none without one."""
    return {"Authorization": f"Bearer {secret}"} if secret else {}
