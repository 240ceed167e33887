"""``veskdaq-server``: run the acquisition server until Ctrl-C."""

from __future__ import annotations

import argparse
import os
import signal
import sys
import time

import veskdaq_rs


def _parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="veskdaq-server",
        description="Run the acquisition server's HTTP API until Ctrl-C.",
    )
    parser.add_argument(
        "--host",
        default="127.0.0.1",
        help="IP address to listen on (an IP literal; IPv6 with or without brackets)",
    )
    parser.add_argument("--port", type=int, default=8080, help="TCP port to listen on")
    parser.add_argument(
        "--output",
        default="acquisitions",
        help="directory in which acquisitions are stored (created if missing)",
    )
    parser.add_argument(
        "--log-level",
        choices=["debug", "info"],
        default="debug",
        help="level of the server's console and file logs",
    )
    return parser.parse_args(argv)


def _bracketed(host: str) -> str:
    return f"[{host}]" if ":" in host and not host.startswith("[") else host


def _raise_keyboard_interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


def main(argv: list[str] | None = None) -> int:
    args = _parse_args(argv)
    host = _bracketed(args.host)
    os.makedirs(args.output, exist_ok=True)
    veskdaq_rs._set_log_level(args.log_level)
    try:
        server = veskdaq_rs.Server((host, args.port), args.output)
    except (ValueError, TypeError) as error:
        print(f"veskdaq-server: invalid address {host}:{args.port}: {error}", file=sys.stderr)
        return 2
    try:
        server.start()
    except (TimeoutError, OSError) as error:
        print(f"veskdaq-server: {error}", file=sys.stderr)
        return 1
    # A service manager's SIGTERM stops the server like Ctrl-C does.
    signal.signal(signal.SIGTERM, _raise_keyboard_interrupt)
    print(
        f"veskdaq-server: serving on http://{host}:{args.port}, acquisitions in "
        f"{os.path.abspath(args.output)}; press Ctrl-C to stop",
        flush=True,
    )
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    print("veskdaq-server: stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
