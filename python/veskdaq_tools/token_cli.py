"""``veskdaq-token``: the token file of a server (``veskdaq-server --token-file FILE``).

Each line of the file is ``NAME ROLE HASH``: the hash is PBKDF2-SHA256 of the secret with a
salt of its own (``pbkdf2-sha256$ITERATIONS$SALT$KEY``, salt and key in hex), so the file never
holds a secret. ``add`` prints the new secret once (or writes it to ``--secret-file``); it
cannot be shown again, only replaced by removing the token and adding it anew.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import re
import secrets
import sys
import tempfile

from veskdaq_tools import argument_parser

ROLES = ("read", "operate", "admin")
ITERATIONS = 600_000
_NAME = re.compile(r"[A-Za-z0-9_.@-]{1,64}")


def hash_secret(secret: str, iterations: int = ITERATIONS) -> str:
    """The file's form of ``secret``'s salted hash."""
    salt = secrets.token_bytes(16)
    key = hashlib.pbkdf2_hmac("sha256", secret.encode(), salt, iterations)
    return f"pbkdf2-sha256${iterations}${salt.hex()}${key.hex()}"


def new_secret() -> str:
    """A fresh secret: 32 random bytes, URL-safe, fit for an Authorization header."""
    return secrets.token_urlsafe(32)


def _read_lines(path: str) -> list[str]:
    try:
        with open(path, encoding="utf-8") as file:
            return file.read().splitlines()
    except FileNotFoundError:
        return []


def _entries(lines: list[str]) -> list[tuple[str, str]]:
    """(name, role) of each token line."""
    found = []
    for line in lines:
        words = line.split()
        if len(words) == 3 and not line.lstrip().startswith("#"):
            found.append((words[0], words[1]))
    return found


def _write_private(path: str, text: str) -> None:
    """Writes ``path`` whole, readable by its owner only, replacing it atomically."""
    directory = os.path.dirname(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(dir=directory, prefix=".veskdaq-token-")
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8") as file:
            os.fchmod(file.fileno(), 0o600)
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def add_token(path: str, name: str, role: str, iterations: int = ITERATIONS) -> str:
    """Adds a token to the file at ``path`` (made, mode 0600, when missing); returns its secret."""
    if not _NAME.fullmatch(name):
        raise ValueError("the name must be 1 to 64 letters, digits, '_', '-', '.' or '@'")
    if role not in ROLES:
        raise ValueError(f"the role must be one of {', '.join(ROLES)}")
    lines = _read_lines(path)
    if any(existing == name for existing, _ in _entries(lines)):
        raise ValueError(f"{path} has a token named {name} already (remove it first)")
    secret = new_secret()
    lines.append(f"{name} {role} {hash_secret(secret, iterations)}")
    _write_private(path, "\n".join(lines) + "\n")
    return secret


def remove_token(path: str, name: str) -> None:
    lines = _read_lines(path)
    kept = [line for line in lines if line.split()[:1] != [name] or line.lstrip().startswith("#")]
    if len(kept) == len(lines):
        raise ValueError(f"{path} has no token named {name}")
    _write_private(path, "".join(line + "\n" for line in kept))


def _parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argument_parser(
        "veskdaq-token",
        "Manage the token file of a server (veskdaq-server --token-file FILE). The file keeps "
        "each token's name, role and a salted hash of its secret, never the secret itself.",
    )
    commands = parser.add_subparsers(dest="command", required=True)
    add = commands.add_parser("add", help="add a token and print its secret once")
    add.add_argument("--file", required=True, help="the token file (made, mode 0600, if missing)")
    add.add_argument("--name", required=True, help="the token's name, shown in logs and records")
    add.add_argument("--role", required=True, choices=ROLES,
                     help="read: every GET; operate: also connections, data format and "
                     "acquisitions; admin: also raw board commands and shutdown")
    add.add_argument("--secret-file",
                     help="write the secret to this new file (mode 0600) instead of printing it")
    listing = commands.add_parser("list", help="show the tokens' names and roles")
    listing.add_argument("--file", required=True, help="the token file")
    remove = commands.add_parser("remove", help="remove a token")
    remove.add_argument("--file", required=True, help="the token file")
    remove.add_argument("--name", required=True, help="the token's name")
    return parser.parse_args(argv)


def _save_secret(path: str, secret: str) -> None:
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "w", encoding="utf-8") as file:
        file.write(secret + "\n")


def main(argv: list[str] | None = None) -> int:
    args = _parse_args(argv)
    try:
        if args.command == "add":
            if args.secret_file and os.path.exists(args.secret_file):
                raise ValueError(f"{args.secret_file} exists already")
            secret = add_token(args.file, args.name, args.role)
            if args.secret_file:
                _save_secret(args.secret_file, secret)
                print(f"veskdaq-token: added {args.name} ({args.role}); its secret is in "
                      f"{args.secret_file}", file=sys.stderr)
            else:
                print(secret)
                print(f"veskdaq-token: added {args.name} ({args.role}); the secret above is "
                      "shown only this once", file=sys.stderr)
        elif args.command == "list":
            for name, role in _entries(_read_lines(args.file)):
                print(f"{name} {role}")
        else:
            remove_token(args.file, args.name)
            print(f"veskdaq-token: removed {args.name}", file=sys.stderr)
    except (ValueError, OSError) as error:
        print(f"veskdaq-token: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
