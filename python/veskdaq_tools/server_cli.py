"""``veskdaq-server``: run the acquisition server until Ctrl-C or a client's shutdown request."""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
from collections.abc import Callable

import veskdaq_rs
from veskdaq_tools import argument_parser, console_wants_colour


def _parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argument_parser(
        "veskdaq-server",
        "Run the acquisition server's HTTP API until Ctrl-C or until a client sends "
        "PUT /server/shutdown. Logs go to the console (coloured when it is a terminal and "
        "NO_COLOR is not set) and to hourly files in $XDG_DATA_HOME/Vesk Scientific/logs "
        "($XDG_DATA_HOME is ~/.local/share unless set).",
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
        "--max-body-size",
        type=_byte_count,
        default="1G",
        help="largest request body accepted, in bytes, or with a K, M or G suffix (powers of "
        "1024); larger ones are refused with 413",
    )
    parser.add_argument(
        "--max-bytes-in-flight",
        type=_byte_count,
        default="1G",
        help="board data held in memory between the board and the chunk files while "
        "recording, in bytes, or with a K, M or G suffix (powers of 1024); what would exceed it "
        "is dropped as it arrives and counted in GET /server/stats",
    )
    parser.add_argument(
        "--durability",
        choices=("periodic", "never"),
        default="periodic",
        help="when recorded data is synced to the disk: periodic (at least every second and "
        "when a chunk is finalised or the output changes; a power cut loses at most the last "
        "second) or never (the kernel writes back when it likes) (default: periodic)",
    )
    parser.add_argument(
        "--direct-io",
        choices=("auto", "off"),
        default="auto",
        help="how event data reaches the chunk files: auto (direct I/O, past the page cache, "
        "where the file system takes it, else the page cache) or off (always the page cache)",
    )
    parser.add_argument(
        "--max-event-size",
        type=_byte_count,
        default="64M",
        help="largest event, stop word included, in bytes, or with a K, M or G suffix; board "
        "data that runs past it without an event stop word is dropped up to the next one and "
        "counted as oversized in GET /server/stats",
    )
    parser.add_argument(
        "--no-monitor",
        dest="monitor",
        action="store_false",
        help="turn live monitoring off: no events are sampled for GET /monitor/event and "
        "GET /monitor/histograms",
    )
    parser.add_argument(
        "--no-udp-gro",
        dest="udp_gro",
        action="store_false",
        help="take a UDP board's datagrams one by one instead of in runs the kernel coalesces: "
        "about twice the CPU, but dropped.datagrams_by_kernel then counts single datagrams "
        "rather than dropped runs",
    )
    parser.add_argument(
        "--monitor-rate",
        type=_sample_rate,
        default=10.0,
        help="events a second at most that live monitoring samples, above 0 and at most 1000 "
        "(default: 10)",
    )
    parser.add_argument(
        "--request-timeout",
        type=_seconds,
        default=10.0,
        help="seconds a client may take to send a request's header, or let an upload or a "
        "download stall",
    )
    parser.add_argument(
        "--idle-timeout",
        type=_seconds,
        default=60.0,
        help="seconds an idle keep-alive connection stays open",
    )
    _add_access_arguments(parser)
    parser.add_argument(
        "--tls-cert",
        metavar="FILE",
        help="PEM file of the server's certificate (then any intermediates): with --tls-key, "
        "the port speaks TLS only (HTTPS; HTTP/2 or HTTP/1.1 by ALPN); SIGHUP reads both files "
        "again for later connections",
    )
    parser.add_argument(
        "--tls-key", metavar="FILE", help="PEM file of the certificate's private key"
    )
    _add_alarm_arguments(parser)
    parser.add_argument(
        "--log-level",
        choices=["debug", "info"],
        default="info",
        help="level of the server's console and file logs",
    )
    args = parser.parse_args(argv)
    if (args.tls_cert is None) != (args.tls_key is None):
        parser.error("--tls-cert and --tls-key are given together")
    return args


def _add_access_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--token-file",
        help="file of tokens made with veskdaq-token add: every request then needs the secret "
        "of a token whose role allows it (Authorization: Bearer SECRET)",
    )
    parser.add_argument(
        "--no-auth",
        action="store_true",
        help="serve an address other than loopback without tokens, open to every client that "
        "reaches it (refused otherwise; a warning is logged at every start)",
    )


def _add_alarm_arguments(parser: argparse.ArgumentParser) -> None:
    alarms = parser.add_argument_group("alarms (GET /server/alarms)")
    for key, parse, metavar, help_text in _ALARM_OPTIONS:
        alarms.add_argument("--alarm-" + key.replace("_", "-"), type=parse, metavar=metavar,
                            help=help_text)


def _alarm_settings(args: argparse.Namespace) -> dict[str, float | int | str | None]:
    """The ``--alarm-...`` options given, as the ``alarms`` dict of ``Server``."""
    given = {key: getattr(args, "alarm_" + key) for key, *_ in _ALARM_OPTIONS}
    return {key: value for key, value in given.items() if value is not None}


def _rate(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not 0 <= value < 1e12:
        raise argparse.ArgumentTypeError(f"not a rate of 0 or more: {text!r}")
    return value


def _byte_count_or_zero(text: str) -> int:
    return 0 if text == "0" else _byte_count(text)


_BYTE_SUFFIXES = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def _byte_count(text: str) -> int:
    number, suffix = (text[:-1], text[-1].upper()) if text[-1:].isalpha() else (text, "")
    if suffix not in _BYTE_SUFFIXES or not number.isascii() or not number.isdigit():
        raise argparse.ArgumentTypeError(f"not a positive byte count: {text!r}")
    count = int(number) * _BYTE_SUFFIXES[suffix]
    if not 0 < count < 1 << 64:
        raise argparse.ArgumentTypeError(f"not a positive byte count below 16 EiB: {text!r}")
    return count


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not 0 < value < 1e9:
        raise argparse.ArgumentTypeError(f"not a positive number of seconds: {text!r}")
    return value


# The alarm rules' settings: each key of ``Server(alarms=...)`` is the option ``--alarm-<key>``
# (underscores as hyphens), with its parser, metavar and help.
_ALARM_OPTIONS: list[tuple[str, Callable[[str], float | int | str], str, str]] = [
    ("dropped_seconds", _seconds, "SECONDS",
     "events_dropped is raised when a drop counter increases and cleared after this long "
     "without drops (default: 10)"),
    ("event_rate_min", _rate, "EVENTS_PER_S",
     "event_rate_low is raised when fewer events per second than this come in while an output "
     "is selected; 0 turns it off (default: 1)"),
    ("event_rate_seconds", _seconds, "SECONDS",
     "how long the event rate must stay low before event_rate_low is raised (default: 30)"),
    ("disk_free_min", _byte_count_or_zero, "BYTES",
     "disk_free_low is raised when the output's file system has fewer free bytes than this (K, "
     "M or G suffix allowed); 0 turns it off (default: 1G)"),
    ("webhook", str, "URL", "an http:// URL that receives one JSON POST per change of an alarm"),
    ("webhook_timeout", _seconds, "SECONDS",
     "how long one webhook post may take; a failed post is logged, not retried (default: 5)"),
]


def _sample_rate(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not 0 < value <= 1000:
        raise argparse.ArgumentTypeError(f"not a sample rate above 0 and at most 1000: {text!r}")
    return value


def _bracketed(host: str) -> str:
    return f"[{host}]" if ":" in host and not host.startswith("[") else host


def _raise_keyboard_interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


def main(argv: list[str] | None = None) -> int:
    args = _parse_args(argv)
    host = _bracketed(args.host)
    os.makedirs(args.output, exist_ok=True)
    veskdaq_rs._set_log_level(args.log_level)
    veskdaq_rs._set_console_colour(console_wants_colour())
    try:
        server = veskdaq_rs.Server(
            (host, args.port),
            args.output,
            max_body_size=args.max_body_size,
            request_timeout=args.request_timeout,
            idle_timeout=args.idle_timeout,
            max_bytes_in_flight=args.max_bytes_in_flight,
            max_event_size=args.max_event_size,
            durability=args.durability,
            tls_cert=args.tls_cert,
            tls_key=args.tls_key,
            token_file=args.token_file,
            no_auth=args.no_auth,
            direct_io=args.direct_io,
            alarms=_alarm_settings(args),
            monitor=args.monitor,
            monitor_rate=args.monitor_rate,
            udp_gro=args.udp_gro,
        )
    except (ValueError, TypeError) as error:
        print(f"veskdaq-server: invalid settings for {host}:{args.port}: {error}",
              file=sys.stderr)
        return 2
    # Ctrl-C may come at any moment from here on: the server is stopped cleanly all the same.
    try:
        try:
            server.start()
        except (TimeoutError, OSError) as error:
            print(f"veskdaq-server: {error}", file=sys.stderr)
            return 1
        # A service manager's SIGTERM stops the server like Ctrl-C does.
        signal.signal(signal.SIGTERM, _raise_keyboard_interrupt)
        signal.signal(signal.SIGHUP, lambda signum, frame: _reload_tls(server))
        scheme = "https" if args.tls_cert else "http"
        print(
            f"veskdaq-server: serving on {scheme}://{host}:{args.port}, acquisitions in "
            f"{os.path.abspath(args.output)}; press Ctrl-C to stop",
            flush=True,
        )
        server.wait_for_shutdown()  # a client's PUT /server/shutdown has stopped the workers
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    print("veskdaq-server: stopped", flush=True)
    return 0


def _reload_tls(server: veskdaq_rs.Server) -> None:
    """SIGHUP: the certificate and key are read again; a pair that fails is logged by the
    server, which keeps the one in use."""
    try:
        server.reload_tls()
    except ValueError as error:
        print(f"veskdaq-server: TLS not reloaded: {error}", file=sys.stderr, flush=True)


def stop_child(process: subprocess.Popen, grace: float = 10) -> int:
    """Stops a ``veskdaq-server`` running as a child process as a service manager does: SIGTERM,
    which stops it like Ctrl-C, then SIGKILL once ``grace`` seconds have passed. Returns its exit
    code; a process that has ended already is only reaped."""
    if process.poll() is None:
        process.terminate()
        try:
            return process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
    return process.wait()


if __name__ == "__main__":
    sys.exit(main())
