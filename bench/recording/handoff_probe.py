"""Where the server's CPU goes at a fixed rate: CPU per GB stored on each layout of cores, next to
the bare receiver (a) on the same cores, with each thread's CPU and context switches, and the
peak RSS under overload. Prints a table; with --json also writes the figures.

    taskset -c 0-6 .venv/bin/python bench/recording/handoff_probe.py --build build/dev \
        --data /dev/shm/probe --layouts 1 2-5 --rates 400 1000 --events 1024 8192
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Optional

import programs
from server import CLOCK_TICKS, Server, counts_since


def threads_of(pid: int) -> dict[str, dict[str, float]]:
    """CPU seconds and context switches of each thread, summed by thread name."""
    out: dict[str, dict[str, float]] = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            stat = (task / "stat").read_text()
            status = (task / "status").read_text().splitlines()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat.rsplit(")", 1)[1].split()
        values = dict(line.split(":", 1) for line in status if ":" in line)
        row = out.setdefault(name, {"cpu_s": 0.0, "voluntary": 0, "involuntary": 0, "n": 0})
        row["cpu_s"] += (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
        row["voluntary"] += int(values["voluntary_ctxt_switches"])
        row["involuntary"] += int(values["nonvoluntary_ctxt_switches"])
        row["n"] += 1
    return out


def difference(after: dict[str, dict[str, float]], before: dict[str, dict[str, float]]
               ) -> dict[str, dict[str, float]]:
    zero = {"cpu_s": 0.0, "voluntary": 0, "involuntary": 0, "n": 0}
    return {name: {k: v - before.get(name, zero)[k] if k != "n" else v for k, v in row.items()}
            for name, row in after.items()}


class RssWatch:
    """Samples VmRSS every 0.2 s while running."""

    def __init__(self, pid: int) -> None:
        self.pid, self.samples, self.stop = pid, [], threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self) -> None:
        while not self.stop.wait(0.2):
            status = Path(f"/proc/{self.pid}/status").read_text().splitlines()
            values = dict(line.split(":", 1) for line in status if ":" in line)
            self.samples.append((time.monotonic(), int(values["VmRSS"].split()[0]) / 1024))

    def __enter__(self) -> "RssWatch":
        self.started = time.monotonic()
        self.thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop.set()
        self.thread.join()

    def spread_after(self, seconds: float) -> tuple[float, float]:
        later = [rss for t, rss in self.samples if t - self.started >= seconds] or [0.0]
        return min(later), max(later)


def thread_ids(pid: int, name: str) -> list[int]:
    return [int(task.name) for task in Path(f"/proc/{pid}/task").iterdir()
            if (task / "comm").read_text().strip() == name]


class SlowStorage:
    """Holds the server's storage thread to a small share of core `cpu`: the thread is pinned
    there beside a busy loop of a higher priority, so that the storage side falls behind the
    board and the bytes in flight reach their bound while little is written."""

    def __init__(self, pid: int, cpu: int) -> None:
        storage = thread_ids(pid, "daq-storage")
        if not storage:
            # Unheld, the overload run would write as fast as tmpfs takes it, into memory.
            raise RuntimeError("no thread named daq-storage in this server (an older build?)")
        self.hog = subprocess.Popen(["nice", "-n", "-15", "taskset", "-c", str(cpu),
                                     sys.executable, "-c", "while True: pass"])
        for tid in storage:
            os.sched_setaffinity(tid, {cpu})

    def close(self) -> None:
        self.hog.kill()
        self.hog.wait()


def server_run(server: Server, sender: programs.Sender, event_bytes: int, rate: float,
               seconds: float, name: str, slow_storage_cpu: Optional[int] = None
               ) -> dict[str, Any]:
    server.start_recording(name)
    time.sleep(0.5)
    slow = SlowStorage(server.pid, slow_storage_cpu) if slow_storage_cpu is not None else None
    before, cpu0, threads0 = server.stats(), server.cpu_seconds(), threads_of(server.pid)
    with RssWatch(server.pid) as rss:
        sent = sender.stream(event_bytes, rate, seconds)
        in_flight_at_end = server.stats()["in_flight"]["bytes"]
        if slow:
            slow.close()
        after = server.settle()
    cpu, threads = server.cpu_seconds() - cpu0, difference(threads_of(server.pid), threads0)
    server.stop_recording()
    server.delete(name)
    counts = counts_since(after, before)
    stored = counts["stored_bytes"]
    low, high = rss.spread_after(5.0)
    return {"event_bytes": event_bytes, "asked_mb_s": rate / 1e6,
            "offered_mb_s": sent["bytes"] / sent["seconds"] / 1e6,
            "stored_mb_s": stored / sent["seconds"] / 1e6, "cpu_s": cpu,
            "cpu_s_per_gb": cpu / (stored / 1e9) if stored else float("nan"),
            "lost_events": sent["events"] - counts["stored_events"],
            "rss_peak_mib": max((r for _, r in rss.samples), default=0.0),
            "rss_after_5s_mib": [low, high], "in_flight_at_end_mib": in_flight_at_end / 2**20,
            "threads": threads}


def print_threads(threads: dict[str, dict[str, float]], seconds: float) -> None:
    for name, row in sorted(threads.items(), key=lambda item: -item[1]["cpu_s"]):
        if row["cpu_s"] < 0.01 and row["voluntary"] < 10:
            continue
        print(f"      {name:<16} x{row['n']:<2} cpu {row['cpu_s']:6.2f} s  "
              f"switches/s voluntary {row['voluntary'] / seconds:9.0f} "
              f"involuntary {row['involuntary'] / seconds:7.0f}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--data", type=Path, required=True)
    parser.add_argument("--sender-cpu", type=int, default=0)
    parser.add_argument("--layouts", nargs="+", default=["1", "2-5"])
    parser.add_argument("--rates", nargs="+", type=float, default=[400.0, 1000.0],
                        help="MB/s")
    parser.add_argument("--events", nargs="+", type=int, default=[1024, 8192])
    parser.add_argument("--seconds", type=float, default=15.0)
    parser.add_argument("--overload-seconds", type=float, default=20.0,
                        help="0 leaves the overload run out")
    parser.add_argument("--slow-storage-cpu", type=int,
                        help="in the overload run, hold the storage thread to a small share of "
                        "this core so that the bytes in flight reach their bound")
    parser.add_argument("--options", nargs="*", default=[], help="for veskdaq-server")
    parser.add_argument("--against", type=Path,
                        help="another veskdaq-server (an earlier build) to measure beside this "
                        "one, layout by layout in the same run")
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    servers = {"this": Path(sys.executable).parent / "veskdaq-server"}
    if args.against:
        servers["against"] = args.against
    results: dict[str, Any] = {"layouts": {}}
    args.data.mkdir(parents=True, exist_ok=True)
    try:
        with programs.Sender(args.build, args.sender_cpu) as sender:
            for cpus in args.layouts:
                layout: dict[str, Any] = {"reference": {}}
                results["layouts"][cpus] = layout
                print(f"cores {cpus} (sender on core {args.sender_cpu})")
                for rate in args.rates:
                    ref = programs.receive(args.build, sender, cpus, 1024, rate * 1e6,
                                           args.seconds)
                    layout["reference"][rate] = ref.cpu_s_per_gb
                    print(f"  (a) at {rate:.0f} MB/s: {ref.cpu_s_per_gb:.2f} s/GB")
                for label, executable in servers.items():
                    runs = layout.setdefault("runs", {}).setdefault(label, [])
                    print(f"  server: {label} ({executable})")
                    log = args.data / f"server-{cpus}-{label}.log"
                    with Server(executable, args.data / "acq", log, cpus,
                                tuple(args.options)) as server:
                        server.connect(sender.address)
                        sender.target(server.receiver_port)
                        for event_bytes in args.events:
                            for rate in args.rates:
                                run = server_run(server, sender, event_bytes, rate * 1e6,
                                                 args.seconds, f"probe-{event_bytes}-{rate:.0f}")
                                runs.append(run)
                                ratio = run["cpu_s_per_gb"] / layout["reference"][rate]
                                print(f"  {event_bytes} B at {rate:.0f} MB/s: stored "
                                      f"{run['stored_mb_s']:.0f} MB/s, lost {run['lost_events']}, "
                                      f"{run['cpu_s_per_gb']:.2f} s/GB ({ratio:.2f}x (a)), RSS "
                                      f"peak {run['rss_peak_mib']:.0f} MiB, after 5 s "
                                      f"{run['rss_after_5s_mib'][0]:.0f}-"
                                      f"{run['rss_after_5s_mib'][1]:.0f}")
                                print_threads(run["threads"], args.seconds)
                        if args.overload_seconds > 0:
                            run = server_run(server, sender, 8192, 0, args.overload_seconds,
                                             "probe-overload", args.slow_storage_cpu)
                            layout.setdefault("overload", {})[label] = run
                            print(f"  overload {args.overload_seconds:.0f} s: offered "
                                  f"{run['offered_mb_s']:.0f} MB/s, stored "
                                  f"{run['stored_mb_s']:.0f} MB/s, RSS peak "
                                  f"{run['rss_peak_mib']:.0f} MiB, in flight at its end "
                                  f"{run['in_flight_at_end_mib']:.0f} MiB")
    finally:
        shutil.rmtree(args.data / "acq", ignore_errors=True)
    if args.json:
        args.json.write_text(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
