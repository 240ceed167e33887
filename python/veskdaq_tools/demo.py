"""``veskdaq-demo``: the whole job on one machine, with a simulated board instead of hardware.

Starts the acquisition server and a simulated board of a real family, connects them over UDP on
loopback, sets the data format, creates an acquisition with the board's metadata and pedestals,
records a number of events with a progress bar, stops, reads the acquisition back with
``veskacq``, checks the sequence numbers (sent = stored = parsed, no gaps, no duplicates),
exports CSV, plots one event's pedestal-corrected waveforms and prints a summary.
``--keep-serving`` then leaves the server and the board running until Ctrl-C.
"""

from __future__ import annotations

import argparse
import os
import socket
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

import veskacq
import veskdaq_rs
from veskacq._extras import require
from veskdaq_tools import argument_parser, console_wants_colour
from veskdaq_tools.client_auth import TOKEN_VARIABLE, bearer_headers, secret_from
from veskdaq_tools.progress import Progress
from veskdaq_tools.sim import MODELS, BoardSimulator, format_address

# The extra "demo": without it, the ImportError says how to install it.
requests, matplotlib = require("veskdaq-demo", "demo", "requests", "matplotlib")

# After the board stops sending, how long the stored count may stand still before the
# recording is taken as complete (events still in flight reach the disk well within this).
SETTLE_SECONDS = 3.0
# The board's default data rate: well within what the server records on a small machine.
DEFAULT_BYTES_PER_SECOND = 80e6
POLL_INTERVAL = 0.05


@dataclass
class Recording:
    name: str
    path: str
    sent: int = 0
    stored: int = 0
    seconds: float = 0.0
    event_size: int = 0
    server_stats: dict = field(default_factory=dict)  # GET /server/stats after the recording

    @property
    def megabytes_per_second(self) -> float:
        return self.stored * self.event_size / 1e6 / self.seconds if self.seconds else 0.0


@dataclass
class Check:
    stored: int = 0
    parsed: int = 0
    missing: list[int] = field(default_factory=list)
    duplicates: list[int] = field(default_factory=list)
    unexpected: list[int] = field(default_factory=list)

    def ok(self, sent: int) -> bool:
        return (sent == self.stored == self.parsed and not self.missing and not self.duplicates
                and not self.unexpected)


def _parse_args(argv: Optional[list[str]]) -> argparse.Namespace:
    parser = argument_parser(
        "veskdaq-demo", "Record from a simulated board through the server, read it back and check it.")
    parser.add_argument("--events", type=int, default=100_000, help="events to record")
    parser.add_argument("--model", choices=MODELS, default="kelvicv3",
                        help="board model")
    parser.add_argument("--rate", type=float,
                        help="events per second the board sends (default: 80 MB/s worth), 0 for "
                             "as fast as it can, which may be faster than the server takes them")
    parser.add_argument("--host", default="127.0.0.1", help="the server's IP address")
    parser.add_argument("--port", type=int, default=8080,
                        help="the server's port (a free one if it is taken)")
    parser.add_argument("--output", default="demo-output",
                        help="directory for the acquisitions, CSV files and the plot")
    parser.add_argument("--csv-events", type=int, default=1000,
                        help="how many of the first events to export to CSV")
    parser.add_argument("--seed", type=int, default=1, help="seed of the simulated signals")
    parser.add_argument("--boards", type=int, default=1,
                        help="boards: with 2 or more, one run over that many servers (each in "
                             "its own process) and simulated boards, through the run "
                             "controller")
    parser.add_argument("--keep-serving", action="store_true",
                        help="leave the server and the board running until Ctrl-C")
    parser.add_argument("--tls-cert", metavar="FILE",
                        help="serve HTTPS with this PEM certificate (issued for --host), and "
                             "talk to the server over it")
    parser.add_argument("--tls-key", metavar="FILE", help="the certificate's PEM private key")
    _add_token_arguments(parser)
    args = parser.parse_args(argv)
    if (args.tls_cert is None) != (args.tls_key is None):
        parser.error("--tls-cert and --tls-key are given together")
    return args


def _add_token_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--token-file",
                        help="the server's token file (veskdaq-token add); the demo then needs "
                             "an operate or admin secret")
    parser.add_argument("--secret-file",
                        help=f"file holding the demo's token secret (default: ${TOKEN_VARIABLE})")


def _port_is_free(host: str, port: int) -> bool:
    """Whether the server could listen on the port. The probe binds as the server does, with
    SO_REUSEADDR, so that sockets in TIME-WAIT from the last run do not count as taken."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((host, port))
        except OSError:
            return False
    return True


def _free_udp_address(host: str) -> tuple[str, int]:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as probe:
        probe.bind((host, 0))
        return host, probe.getsockname()[1]


class Api:
    """The server's HTTP API; every failing call raises with the server's message."""

    def __init__(self, base: str, secret: Optional[str] = None,
                 ca_file: Optional[str] = None) -> None:
        self.base = base
        self.session = requests.Session()
        self.session.headers.update(bearer_headers(secret))
        if ca_file is not None:
            self.session.verify = ca_file  # the server's own certificate is the trust anchor

    def __call__(self, method: str, path: str, **kwargs: Any) -> Any:
        response = self.session.request(method, self.base + path, timeout=30, **kwargs)
        if response.status_code != 200:
            raise RuntimeError(f"{method} {path}: {response.status_code} {response.text}")
        if response.headers.get("Content-Type") == "application/json":
            return response.json()
        return response.content

    def stored(self, name: str) -> int:
        return int(self("GET", "/acq/show", params={"name": name, "len": "true"})["len"])


def _progress_line(done: int, total: int, megabytes_per_second: float) -> str:
    width = 30
    filled = width * done // total if total else width
    bar = "#" * filled + "." * (width - filled)
    return f"  [{bar}] {done:>9,} / {total:,} events  {megabytes_per_second:7.1f} MB/s"


def record(api: Api, board: BoardSimulator, name: str, path: str, events: int, rate: float,
           progress: Progress) -> Recording:
    """Streams `events` events into the selected acquisition `name` while showing progress;
    returns when all are stored, or when the stored count stops growing after the board is done."""
    result = Recording(name=name, path=path, event_size=board.source.event_size)
    sent: list[int] = []
    sender = threading.Thread(target=lambda: sent.append(board.stream(events, rate)[0]),
                              daemon=True)
    started = time.monotonic()
    sender.start()
    last_change, last_stored = started, -1
    flushed = False
    while True:
        time.sleep(POLL_INTERVAL)
        if not sender.is_alive() and not flushed:
            flush_held_event(api, board)
            flushed = True
        stored = api.stored(name)
        now = time.monotonic()
        if stored != last_stored:
            last_change, last_stored = now, stored
            result.seconds = now - started
        result.stored = stored
        done = stored >= events or (not sender.is_alive() and now - last_change > SETTLE_SECONDS)
        progress.update(_progress_line(stored, events, result.megabytes_per_second), final=done)
        if done:
            break
    sender.join()
    result.sent = sent[0] if sent else 0
    return result


def flush_held_event(api: Api, board: BoardSimulator) -> None:
    """The server glues falunv1 packages into an event until the next event begins or data
    comes after a pause, so a run's last event waits for more data: a register read after a
    pause brings it."""
    if board.model == "falunv1_mokur2":
        time.sleep(0.1)
        api("GET", "/board/raw", json={"packages": ["AD00FFFF"]})


def check_sequence(acq: Any, board: BoardSimulator, first: int, sent: int,
                   progress: Progress) -> Check:
    """Reads every stored event back: its sequence number, and whether it parses.

    Stored events must carry first, first + 1, ... in order. Sequence numbers count modulo the
    family's room for them (4096 for falunv1), so each one is compared with the next expected
    number: the one before it is a duplicate, one a little ahead means the ones between were
    lost, anything else is unexpected."""
    check = Check(stored=len(acq))
    modulus = board.source.sequence_modulus
    expected = first  # absolute number of the next event
    for index in range(check.stored):
        number = board.sequence_of(acq.raw_event(index)["rawdata"])
        ahead = None if number is None else (number - expected) % modulus
        if ahead == 0:
            expected += 1
        elif ahead == modulus - 1:
            check.duplicates.append(expected - 1)
        elif ahead is not None and ahead < min(modulus // 2, first + sent - expected):
            check.missing += range(expected, expected + ahead)
            expected += ahead + 1
        else:
            check.unexpected.append(index)
        if index % 5000 == 0:
            progress.update(f"  sequence numbers: {index:,} / {check.stored:,}")
    check.missing += range(expected, first + sent)
    check.parsed = count_parsed(acq, check.stored, progress)
    return check


def count_parsed(acq: Any, stored: int, progress: Progress) -> int:
    """How many stored events parse: a slice at a time, event by event where a slice fails."""
    parsed = 0
    step = 1000
    for start in range(0, stored, step):
        stop = min(start + step, stored)
        try:
            parsed += len(acq[start:stop])
        except Exception:  # a slice fails as a whole at its first unparsable event
            for index in range(start, stop):
                try:
                    acq.parsed_event(index)
                    parsed += 1
                except Exception:
                    pass
        progress.update(f"  parsed: {parsed:,} / {stored:,}          ", final=stop == stored)
    return parsed


def corrected_waveforms(event: dict, pedestals: Any, samples: int) -> list[list[float]]:
    """Each channel's samples less the pedestal of its window and position."""
    waveforms = []
    for channel, (data, labels) in enumerate(zip(event["data"], event["window_labels"])):
        table = pedestals[channel]
        waveforms.append([float(value) - float(table[labels[j // samples]][j % samples])
                          for j, value in enumerate(data)])
    return waveforms


def plot_event(acq: Any, index: int, path: str, title: str) -> None:
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    event = acq[index]
    samples = int(acq.params["samples"])
    waveforms = corrected_waveforms(event, acq.pedestals_calibration, samples)
    figure, axes = plt.subplots(figsize=(10, 5.5), dpi=110)
    for channel, (values, times) in enumerate(zip(waveforms, event["time"])):
        axes.plot(list(times), values, linewidth=1.0, label=f"channel {channel}")
    axes.axhline(0, color="grey", linewidth=0.6)
    # Window borders, each window named by its label on the ring.
    for slot, label in enumerate(event["window_labels"][0]):
        axes.axvline(slot * samples, color="grey", linewidth=0.6, linestyle=":")
        axes.text(slot * samples + 1, 0.02, f"window {label}", fontsize=8, color="grey",
                  transform=axes.get_xaxis_transform())
    axes.set_xlabel("time (samples from the first window read)")
    axes.set_ylabel("ADC counts, pedestal subtracted")
    axes.set_title(title)
    axes.legend(loc="upper right")
    axes.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def _connect(api: Api, board: BoardSimulator, receiver: tuple[str, int]) -> None:
    api("PUT", "/connection/udp", params={"board": format_address(board.address),
                                          "receiver": format_address(receiver)})
    board.receiver = receiver
    api("PUT", "/server/data-format", params={
        "model": board.model,
        "events": board.event_stop_word.hex(),
        "answers": board.answer_stop_word.hex(),
    })
    # A register read through the server shows the command path works too.
    board.registers[5] = 0x1234
    answer = api("GET", "/board/raw", json={"packages": ["AD05FFFF"]})["packages"][0]
    if not answer.startswith("ad051234"):
        raise RuntimeError(f"unexpected answer to a register read: {answer}")


def _create_acquisition(api: Api, board: BoardSimulator, name: str) -> None:
    """An acquisition with the board's metadata and pedestals."""
    api("POST", "/acq", params={"name": name}, json={"metadata": board.metadata()})
    api("PUT", "/acq/misc-data", params={"acquisition": name, "type": "pedestals_calibration"},
        data=board.pedestals_calibration())


def run(args: argparse.Namespace, show: Callable[[str], None], terminal: bool) -> int:
    output = os.path.abspath(args.output)
    acquisitions = os.path.join(output, "acquisitions")
    os.makedirs(acquisitions, exist_ok=True)
    port = args.port
    if not _port_is_free(args.host, port):
        port = 0
    veskdaq_rs._set_log_level("info")
    veskdaq_rs._set_console_colour(console_wants_colour())
    host = f"[{args.host}]" if ":" in args.host else args.host
    if port == 0:
        with socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET) as probe:
            probe.bind((args.host, 0))
            port = probe.getsockname()[1]
        show(f"port {args.port} is taken; using {port}\n")
    server = veskdaq_rs.Server((host, port), acquisitions, tls_cert=args.tls_cert,
                               tls_key=args.tls_key, token_file=args.token_file)
    server.start()
    base = f"{'https' if args.tls_cert else 'http'}://{host}:{port}"
    board = BoardSimulator(_free_udp_address(args.host), model=args.model, seed=args.seed)
    board.start()
    api = Api(base, secret_from(args.secret_file), ca_file=args.tls_cert)
    try:
        show(f"server on {base}; simulated {args.model} board on "
             f"{format_address(board.address)} ({board.source.event_size} bytes per event)\n")
        _connect(api, board, _free_udp_address(args.host))
        name = time.strftime(f"demo-{args.model}-%Y%m%d-%H%M%S")
        _create_acquisition(api, board, name)
        api("PUT", "/acq/output", params={"name": name})
        first = board.next_event
        rate = args.rate
        if rate is None:
            rate = round(DEFAULT_BYTES_PER_SECOND / board.source.event_size)
        pace = f"{rate:,.0f} events/s" if rate > 0 else "as fast as the board can"
        show(f"recording {args.events:,} events into {name} at {pace}\n")
        recording = record(api, board, name, os.path.join(acquisitions, name), args.events,
                           rate, Progress(show, terminal))
        api("PUT", "/acq/output")
        time.sleep(0.1)  # the open chunk is finalised 20 ms after the last event
        recording.server_stats = api("GET", "/server/stats")

        acq = veskacq.Acquisition(recording.path)
        check = check_sequence(acq, board, first, args.events, Progress(show, terminal))
        csv_dir = os.path.join(output, "csv", name)
        os.makedirs(csv_dir, exist_ok=True)
        exported = min(args.csv_events, check.stored)
        veskacq.export_csv(acq, range(exported), csv_dir, pedestals_correction=True)
        png = os.path.join(output, f"{name}-event0.png")
        if check.stored:
            plot_event(acq, 0, png, f"{args.model} event 0 (sequence number "
                                    f"{board.sequence_of(acq.raw_event(0)['rawdata'])}), "
                                    "pedestal-corrected")
        ok = recording.sent == args.events and check.ok(args.events)
        show(_summary(args, recording, check, csv_dir, exported, png, ok))
        if args.keep_serving:
            _serve_until_interrupted(api, board, base, name, show)
        return 0 if ok else 1
    finally:
        board.close()
        api.session.close()
        server.stop()


def _summary(args: argparse.Namespace, recording: Recording, check: Check, csv_dir: str,
             exported: int, png: str, ok: bool) -> str:
    faults = check.missing or check.duplicates or check.unexpected
    lines = [
        "",
        f"  events sent:    {recording.sent:>10,}",
        f"  events stored:  {check.stored:>10,}",
        f"  events parsed:  {check.parsed:>10,}",
        f"  sequence:       {'FAULTY' if faults else 'no gaps, no duplicates'}",
        f"  recorded:       {recording.stored * recording.event_size / 1e6:,.1f} MB in "
        f"{recording.seconds:.2f} s = {recording.megabytes_per_second:,.1f} MB/s",
        f"  acquisition:    {recording.path}",
        f"  CSV ({exported:,} events, pedestal-corrected): {csv_dir}",
        f"  plot of event 0: {png}",
    ]
    if check.missing:
        lines.append(f"  missing sequence numbers: {len(check.missing):,}, "
                     f"first {check.missing[:10]}")
    if check.duplicates:
        lines.append(f"  duplicated: {len(check.duplicates):,}, first {check.duplicates[:10]}")
    if check.unexpected:
        lines.append(f"  events with an unexpected sequence number: {len(check.unexpected):,}")
    if not ok:
        lines += ["  why, as the server counted it (GET /server/stats):"]
        lines += [f"    {line}" for line in loss_reasons(recording.server_stats)]
    lines.append("  result: " + ("OK" if ok else "FAILED"))
    return "\n".join(lines) + "\n"


# What each of the server's drop counters means, for the summary of a failed check.
_DROPPED_BYTES = {
    "gap": "cut short where board data was lost on the way",
    "reset": "discarded by a reconfiguration",
    "unterminated": "never ended by a stop word",
    "no_destination": "arrived with no data format or no output set",
    "overload": "refused: the server held its limit of bytes in flight (--max-bytes-in-flight)",
    "short_package": "in packages too short to carry their counter",
}
_DROPPED_EVENTS = {
    "no_output": "arrived after the output was cleared",
    "write_failed": "could not be written (disk full, I/O error)",
    "output_gone": "had their acquisition moved or deleted under the server",
    "overload": "found the storage queue full",
}


def loss_reasons(stats: dict) -> list[str]:
    """One line for each of the server's drop counters that is not zero, saying what was lost
    and why; a line saying so when none is (the loss happened before the server)."""
    dropped = stats.get("dropped", {})
    lines = []
    if dropped.get("datagrams_by_kernel"):
        lines.append(f"{dropped['datagrams_by_kernel']:,} datagrams dropped by the kernel: the "
                     "server's receive buffer was full (the board sent faster than it read)")
    if dropped.get("stream_gaps"):
        lines.append(f"{dropped['stream_gaps']:,} gaps in the board's stream (datagrams lost "
                     "before the server, or by the kernel)")
    if dropped.get("datagrams_truncated"):
        lines.append(f"{dropped['datagrams_truncated']:,} datagrams truncated (larger than the "
                     "server's receive size)")
    for reason, count in dropped.get("bytes", {}).items():
        if count:
            lines.append(f"{count:,} bytes dropped: {_DROPPED_BYTES.get(reason, reason)}")
    for reason, count in dropped.get("events", {}).items():
        if count:
            lines.append(f"{count:,} events dropped: {_DROPPED_EVENTS.get(reason, reason)}")
    return lines or ["nothing dropped by the server: the events were lost before it, or are "
                     "late or damaged (see the sequence check above)"]


def _serve_until_interrupted(api: Api, board: BoardSimulator, base: str, name: str,
                             show: Callable[[str], None]) -> None:
    live = f"{name}-live"
    _create_acquisition(api, board, live)
    show(f"""
serving until Ctrl-C: the API on {base}, the board streaming 10 events/s. Try:
  curl {base}/connection/info
  curl '{base}/acq/list'
  curl '{base}/acq/show?name={name}&len=true'
  curl -X PUT '{base}/acq/output?name={live}'   # records the board's events
  curl -X PUT '{base}/acq/output'   # stops recording
  curl -X GET {base}/board/raw -H 'Content-Type: application/json' -d '{{"packages": ["AD05FFFF"]}}'
""")
    streaming = threading.Thread(target=lambda: board.stream(2**62, 10.0), daemon=True)
    streaming.start()
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        board.stop_stream()
        streaming.join()
        show("stopped\n")


def main(argv: Optional[list[str]] = None) -> int:
    args = _parse_args(argv)
    if args.events < 1:
        print("veskdaq-demo: --events must be 1 or more", file=sys.stderr)
        return 2

    def show(text: str) -> None:
        sys.stdout.write(text)
        sys.stdout.flush()

    if not 1 <= args.boards <= 16:
        print("veskdaq-demo: --boards must be between 1 and 16", file=sys.stderr)
        return 2
    if args.boards > 1 and args.keep_serving:
        print("veskdaq-demo: --keep-serving is for one board", file=sys.stderr)
        return 2
    try:
        if args.boards > 1:
            from veskdaq_tools.demo_boards import run_demo
            return run_demo(args, show, sys.stdout.isatty())
        return run(args, show, sys.stdout.isatty())
    except (RuntimeError, OSError, ValueError, requests.RequestException) as error:
        print(f"\nveskdaq-demo: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\nveskdaq-demo: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
