"""Sustained recording through the real server, next to references measured in the same run.

A native board sender pinned to core 0 streams sequence-stamped events (1 KiB and 8 KiB) whose
bytes follow from their sequence numbers; the server (veskdaq-server) runs pinned to core 1,
as do the references:
  (a) a bare recvmmsg receiver that stores nothing: burst zero-loss rate, CPU per GB;
  (b) a bare two-thread recorder (one thread receives, one appends large blocks to a file on
      the same disk, a bounded buffer of the server's default 1 GiB between them): burst
      zero-loss rate (the same bursts and search as (a)) with its CPU per GB next to (a) at the
      same rate, sustained zero-loss rate, CPU per GB;
  (c) the disk's sustained write rate (large appends, fsync at the end).
Every server run records into a fresh acquisition, whose events are then all checked byte for
byte (bench/recording/acquisition_check, through the reader library) and sampled through
veskacq; the acquisition is deleted right after. Figures: burst and sustained zero-loss rates,
CPU per GB, the register-read round trip over HTTP idle and while streaming at half the
sustained rate, RSS/threads/fds every second of the sustained runs, RSS after an overload
burst. Writes everything to a JSON file for bench/recording/report.py.

    python bench/recording/recording_bench.py --build build/dev --data build/bench-data \
        --json results.json [--quick]
"""

from __future__ import annotations

import argparse
import json
import platform
import shutil
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))

import event_pattern  # noqa: E402
import programs  # noqa: E402
from server import Server, counts_since  # noqa: E402

import veskacq  # noqa: E402

EVENT_SIZES = (1024, 8192)
MB = 1e6
STARTED = time.monotonic()


def say(text: str) -> None:
    print(f"[{time.monotonic() - STARTED:6.0f} s] {text}", flush=True)


class Plan:
    """Durations and step counts; --quick shortens every run to validate the harness."""

    def __init__(self, quick: bool) -> None:
        self.quick = quick
        self.disk_seconds = 5 if quick else 30
        self.burst_seconds = 1.5 if quick else 3
        self.burst_steps = 2 if quick else 4
        self.sustained_seconds = 5 if quick else 60
        self.sustained_steps = 2 if quick else 4
        self.round_trips = 40 if quick else 200
        self.overload_seconds = 2 if quick else 20


# Rate searches. `trial(rate)` runs one stream at `rate` bytes/s (0: as fast as the sender
# can) and returns (clean, result); a search returns the clean run of the highest rate (None
# when no run was clean) and all its runs.
Trial = Callable[[float], tuple[bool, dict[str, Any]]]


def burst_search(trial: Trial, steps: int) -> tuple[Optional[dict], list]:
    """Tries the sender's top rate, then bisects below it: `steps` more runs at most."""
    clean, result = trial(0)
    runs, best = [result], result if clean else None
    high = result["offered_mb_s"] * MB
    low = high / 2
    for _ in range(0 if clean else steps):
        rate = (low + high) / 2 if best else low
        clean, result = trial(rate)
        runs.append(result)
        if clean:
            best, low = higher(best, result), rate
        else:
            high = rate
            low = low if best else rate / 2
    return best, runs


def sustained_search(trial: Trial, ceiling: float, steps: int) -> tuple[Optional[dict], list]:
    """Searches below `ceiling` (a rate no sustained run can beat: the same subject's burst
    figure), near which the sustained limit usually lies: tries it, then steps down by a tenth
    until a run is clean and bisects between the highest clean and the lowest unclean rate;
    `steps` runs at most."""
    best: Optional[dict] = None
    runs: list = []
    low, high, rate = 0.0, None, ceiling
    for _ in range(steps):
        clean, result = trial(rate)
        runs.append(result)
        offered = result["offered_mb_s"] * MB
        if clean:
            best, low = higher(best, result), offered
            if high is None:
                break  # clean at the ceiling: nothing higher to find
        else:
            high = min(high, offered) if high is not None else offered
        rate = (low + high) / 2 if best else high * 0.9
    return best, runs


def higher(best: Optional[dict], run: dict) -> dict:
    """Of two clean runs, the one offered more: the sender may fall short of a rate asked."""
    return run if best is None or run["offered_mb_s"] > best["offered_mb_s"] else best


def mb_s(run: Optional[dict]) -> float:
    return run["offered_mb_s"] if run else 0.0


class Bench:
    def __init__(self, args: argparse.Namespace) -> None:
        self.plan = Plan(args.quick)
        self.build = Path(args.build).resolve() / "bench" / "recording"
        self.data = Path(args.data).resolve()
        self.data.mkdir(parents=True, exist_ok=True)
        # Recordings an interrupted run left behind.
        for stale in (self.data / "acquisitions").glob("bench-*"):
            shutil.rmtree(stale)
        self.server_executable = Path(sys.executable).parent / "veskdaq-server"
        self.results: dict[str, Any] = {"quick": args.quick, "machine": machine_facts(self.data)}
        self.runs: list[dict[str, Any]] = []  # every server run, for the plot
        self.names = 0
        self.top_rate = 2e9  # the sender's top rate in bytes/s, until measured

    # Free space: a run writes its whole stream to the disk before it is checked and deleted.
    def disk_room(self) -> int:
        """Bytes a run may write (each recording is deleted once checked): four fifths of the
        free space, less 4 GB for everyone else."""
        return max(0, shutil.disk_usage(self.data).free * 4 // 5 - 4 * 10**9)

    def fit_to_disk(self, rate: float, seconds: float) -> float:
        """`seconds`, or fewer where a stream at `rate` (0: the sender's top) would not fit."""
        fitting = self.disk_room() / (rate or self.top_rate)
        if fitting < 1:
            raise RuntimeError(f"too little free space under {self.data} for a run")
        if fitting < seconds:
            say(f"  (shortened to {fitting:.0f} s: {self.disk_room() / 1e9:.0f} GB may be "
                "written)")
        return min(seconds, fitting)

    # References.
    def reference_run(self, rate: float, seconds: float, record: bool,
                      event_bytes: int = 8192) -> tuple[bool, dict[str, Any]]:
        if record:
            programs.sync_disk()
            seconds = self.fit_to_disk(rate, seconds)
        run = programs.receive(self.build, self.sender, event_bytes, rate, seconds,
                               self.data / "recorder.bin" if record else None)
        result = {"asked_mb_s": rate / MB, "offered_mb_s": run.offered_mb_s,
                  "zero_loss": run.zero_loss,
                  "lost": run.lost, "cpu_s_per_gb": run.cpu_s_per_gb,
                  "received_mb_s": run.received["bytes"] / max(run.sent["seconds"], 1e-9) / MB,
                  **{k: run.received[k] for k in ("kernel_drops", "buffer_drops", "cpu_seconds",
                                                   "buffer_peak", "drain_seconds")}}
        kind = "(b) recorder" if record else "(a) receiver"
        say(f"  {kind} at {run.offered_mb_s:6.1f} MB/s for {seconds:g} s: "
            f"{'zero loss' if run.zero_loss else f'lost {run.lost} datagrams'}, "
            f"{run.cpu_s_per_gb:.2f} CPU s/GB")
        return run.zero_loss, result

    def references(self) -> None:
        plan = self.plan
        say(f"(c) disk: appending for {plan.disk_seconds} s, then fsync")
        disk = programs.disk_write(self.build, self.data / "disk.bin", plan.disk_seconds,
                                   self.disk_room())
        disk["capped"] = disk["write_seconds"] < plan.disk_seconds * 0.99
        say(f"  {disk['mb_s']:.1f} MB/s ({disk['bytes'] / 1e9:.1f} GB, slowest write "
            f"{disk['slowest_write']:.2f} s)")
        self.results["disk"] = disk

        say(f"(a) bare receiver, bursts of {plan.burst_seconds:g} s")
        best, runs = burst_search(lambda r: self.reference_run(r, plan.burst_seconds, False),
                                  plan.burst_steps)
        self.top_rate = runs[0]["offered_mb_s"] * MB
        self.results["a_burst"] = {"mb_s": mb_s(best), "best": best, "runs": runs,
                                   "sender_top_mb_s": runs[0]["offered_mb_s"],
                                   "sender_limited": best is runs[0]}

        say(f"(b) bare two-thread recorder, bursts of {plan.burst_seconds:g} s")
        self.results["b_burst"] = self.recorder_bursts()

        say(f"(b) bare two-thread recorder, {plan.sustained_seconds} s runs")
        # Neither the disk's rate nor (b)'s own burst figure (else the bare receiver's or the
        # sender's) can be beaten: start at the lower.
        a, burst = self.results["a_burst"], self.results["b_burst"]["mb_s"]
        d = min(disk["mb_s"], burst or a["mb_s"] or a["sender_top_mb_s"]) * MB
        best, runs = sustained_search(
            lambda r: self.reference_run(r, plan.sustained_seconds, True), d,
            plan.sustained_steps)
        self.results["b_sustained"] = {"mb_s": mb_s(best), "runs": runs}

    def recorder_bursts(self) -> dict[str, Any]:
        """(b) searched as (a) was, so that the burst and CPU aims set against (a) can be read
        against a program that stores the data and does nothing else; its CPU per GB is put
        next to (a)'s at the same rate, as the server's is."""
        plan = self.plan
        best, runs = burst_search(lambda r: self.reference_run(r, plan.burst_seconds, True),
                                  plan.burst_steps)
        figure = {"mb_s": mb_s(best), "best": best, "runs": runs,
                  "sender_limited": best is runs[0]}
        if best:
            _, figure["a_same_rate"] = self.reference_run(best["offered_mb_s"] * MB,
                                                          plan.burst_seconds, False)
        return figure

    # The server.
    def server_run(self, event_bytes: int, rate: float, seconds: float, kind: str,
                   during: Optional[Callable[[], Any]] = None) -> tuple[bool, dict[str, Any]]:
        """One recording: stream, settle, check every event, delete. `during` runs on this
        thread while the sender streams (sampling, round trips); its value is kept."""
        if kind == "sustained":
            programs.sync_disk()
        seconds = self.fit_to_disk(rate, seconds)
        self.names += 1
        name = f"bench-{self.names:03d}-{event_bytes}-{kind}"
        # A fresh connection per run: after a run that lost datagrams at its very end, the server
        # rightly drops the bytes up to the next event stop word, which would be the first event
        # of this run and count against it.
        self.server.connect(self.sender.address)
        self.sender.target(self.server.receiver_port)
        path = self.server.start_recording(name)
        stats_before, cpu_before = self.server.stats(), self.server.cpu_seconds()
        sent: dict[str, Any] = {}
        streamer = threading.Thread(
            target=lambda: sent.update(self.sender.stream(event_bytes, rate, seconds)))
        streamer.start()
        observed = during(streamer) if during else None
        streamer.join()
        stats_after = self.server.settle()
        cpu = self.server.cpu_seconds() - cpu_before
        self.server.stop_recording()
        check = programs.check_acquisition(self.build, path, event_bytes, sent["first"],
                                           sent["events"])
        sampled = sample_through_veskacq(path, event_bytes, sent["first"], sent["events"],
                                         check["stored"])
        self.server.delete(name)
        counters = counts_since(stats_after, stats_before)
        clean = check["missing"] == 0 and check["corrupted"] == 0 and \
            check["duplicated"] == 0 and sampled["mismatches"] == 0
        offered = sent["bytes"] / sent["seconds"]
        result = {"kind": kind, "event_bytes": event_bytes, "asked_mb_s": rate / MB,
                  "offered_mb_s": offered / MB,
                  "seconds": sent["seconds"], "sent_events": sent["events"],
                  "stored_mb_s": check["intact"] * event_bytes / sent["seconds"] / MB,
                  "clean": clean, "check": check, "veskacq": sampled, "counters": counters,
                  "held_in_flight": stats_after["in_flight"]["bytes"],
                  "cpu_seconds": cpu,
                  "cpu_s_per_gb": cpu / (counters["stored_bytes"] / 1e9)
                  if counters["stored_bytes"] else float("nan"),
                  "observed": observed}
        self.runs.append(result)
        say(f"  server {event_bytes} B {kind} at {offered / MB:6.1f} MB/s for {seconds:g} s: "
            f"{check['intact']}/{sent['events']} intact, {check['corrupted']} corrupted, "
            f"{check['missing']} missing, {result['cpu_s_per_gb']:.2f} CPU s/GB "
            f"(checked in {check['seconds']:.0f} s) -> {'clean' if clean else 'NOT clean'}")
        return clean, result

    def sample_every_second(self, streamer: threading.Thread) -> list[dict[str, float]]:
        samples, started = [], time.monotonic()
        while streamer.is_alive():
            samples.append({"t": time.monotonic() - started, **self.server.sample()})
            streamer.join(max(0.0, len(samples) - (time.monotonic() - started)))
        return samples

    def server_figures(self) -> None:
        plan = self.plan
        b = (self.results["b_sustained"]["mb_s"] or min(
            self.results["disk"]["mb_s"], self.results["a_burst"]["sender_top_mb_s"])) * MB
        self.results["idle"] = self.server.sample()
        for size in EVENT_SIZES:
            say(f"server burst, {size} B events, {plan.burst_seconds:g} s runs")
            best, runs = burst_search(
                lambda r: self.server_run(size, r, plan.burst_seconds, "burst"), plan.burst_steps)
            self.results[f"burst_{size}"] = {"mb_s": mb_s(best), "best": best, "runs": runs}
        for size in EVENT_SIZES:
            say(f"server sustained, {size} B events, {plan.sustained_seconds} s runs")
            burst = self.results[f"burst_{size}"]["mb_s"] * MB
            best, runs = sustained_search(
                lambda r: self.server_run(size, r, plan.sustained_seconds, "sustained",
                                          self.sample_every_second),
                burst or b, plan.sustained_steps)
            figure = {"mb_s": mb_s(best), "best": best, "runs": runs}
            if best:
                # Reference (a) at the same offered rate, for CPU per GB at equal load.
                _, same = self.reference_run(best["offered_mb_s"] * MB,
                                             min(10, plan.sustained_seconds), False)
                figure["a_same_rate"] = same
            self.results[f"sustained_{size}"] = figure

    def round_trips(self) -> None:
        plan = self.plan
        say(f"register read over HTTP: {plan.round_trips} idle")
        self.sender.target(self.server.receiver_port)
        idle = [self.server.register_read() for _ in range(plan.round_trips)]
        best = max(self.results["sustained_8192"]["mb_s"], self.results["sustained_1024"]["mb_s"])
        rate = (best or self.results["b_sustained"]["mb_s"] or 100) * MB / 2
        say(f"register read over HTTP: {plan.round_trips} while streaming 8192 B events at "
            f"{rate / MB:.0f} MB/s")

        def reads(streamer: threading.Thread) -> list[float]:
            time.sleep(0.5)
            return [self.server.register_read() for _ in range(plan.round_trips)
                    if streamer.is_alive()]

        _, run = self.server_run(8192, rate, 5 + plan.round_trips * 0.02, "round-trip", reads)
        streaming = run["observed"]
        self.results["round_trip"] = {"idle": percentiles(idle), "streaming": percentiles(
            streaming), "streaming_mb_s": rate / MB, "streaming_run_clean": run["clean"]}
        say(f"  idle p50 {self.results['round_trip']['idle']['p50_ms']:.2f} ms, streaming p50 "
            f"{self.results['round_trip']['streaming']['p50_ms']:.2f} ms")

    def overload(self) -> None:
        plan = self.plan
        say(f"overload: the sender as fast as it can for {plan.overload_seconds} s")
        time.sleep(2)
        before = self.server.sample()
        _, run = self.server_run(8192, 0, plan.overload_seconds, "overload",
                                 self.sample_every_second)
        time.sleep(3)
        after = self.server.sample()
        self.results["overload"] = {"before": before, "after": after, "run": run,
                                    "peak_rss_mib": max(s["rss_mib"] for s in run["observed"])}
        say(f"  RSS {before['rss_mib']:.0f} MiB before, peak "
            f"{self.results['overload']['peak_rss_mib']:.0f} MiB, {after['rss_mib']:.0f} MiB "
            "once idle again")

    def durability(self, ceiling: float) -> None:
        """The sustained zero-loss rate of 8 KiB events with the default durability policy
        ("periodic": data, index and record synced every second) next to "never", each searched
        below `ceiling` by a server of its own, one after the other in this run."""
        plan = self.plan
        figure: dict[str, Any] = {}
        for policy in ("periodic", "never"):
            log = self.data / f"server-{policy}.log"
            with Server(self.server_executable, self.data / "acquisitions", log,
                        policy) as self.server:
                say(f"server sustained, 8 KiB events, durability {policy}, "
                    f"{plan.sustained_seconds} s runs")
                best, runs = sustained_search(
                    lambda r: self.server_run(8192, r, plan.sustained_seconds,
                                              f"sustained-{policy}"),
                    ceiling, plan.sustained_steps)
                figure[policy] = {"mb_s": mb_s(best), "best": best, "runs": runs}
        figure["ratio"] = (figure["periodic"]["mb_s"] / figure["never"]["mb_s"]
                           if figure["never"]["mb_s"] else None)
        say(f"  durability: periodic {figure['periodic']['mb_s']:.1f} MB/s, never "
            f"{figure['never']['mb_s']:.1f} MB/s")
        self.results["durability"] = figure

    def durability_only(self) -> dict[str, Any]:
        """The durability comparison alone, below the default server's burst figure."""
        with programs.Sender(self.build) as self.sender:
            log = self.data / "server.log"
            with Server(self.server_executable, self.data / "acquisitions", log) as self.server:
                say(f"server burst, 8 KiB events, {self.plan.burst_seconds:g} s runs")
                best, _ = burst_search(
                    lambda r: self.server_run(8192, r, self.plan.burst_seconds, "burst"),
                    self.plan.burst_steps)
            self.durability(mb_s(best) * MB or self.top_rate)
        self.results["server_runs"] = self.runs
        self.results["seconds"] = time.monotonic() - STARTED
        return self.results

    def run(self) -> dict[str, Any]:
        with programs.Sender(self.build) as self.sender:
            self.references()
            log = self.data / "server.log"
            with Server(self.server_executable, self.data / "acquisitions", log) as self.server:
                self.server.connect(self.sender.address)
                self.sender.target(self.server.receiver_port)
                if self.server.register_read() is None:
                    raise RuntimeError("the board did not answer a register read")
                self.server_figures()
                self.round_trips()
                self.overload()
            self.durability(self.results["burst_8192"]["mb_s"] * MB or self.top_rate)
        self.results["server_runs"] = self.runs
        self.results["seconds"] = time.monotonic() - STARTED
        return self.results


def sample_through_veskacq(path: Path, event_bytes: int, first: int, count: int,
                           stored: int, samples: int = 200) -> dict[str, Any]:
    """The acquisition read through veskacq: its length, and events spread over it compared
    byte for byte with the events sent."""
    acq = veskacq.Acquisition(str(path))
    length = len(acq)
    picks = sorted({round(i * (length - 1) / max(samples - 1, 1)) for i in range(samples)}) \
        if length else []
    mismatches = 0
    for index in picks:
        data = acq.raw_event(index)["rawdata"]
        n = event_pattern.sequence_of(data)
        if n is None or not first <= n < first + count or data != event_pattern.event(
                n, event_bytes):
            mismatches += 1
    return {"len": length, "len_agrees": length == stored, "sampled": len(picks),
            "mismatches": mismatches + (length != stored)}


def percentiles(reads: list[Optional[float]]) -> dict[str, float]:
    """p50, p99 and max of the round trips in ms; reads that got no answer (None) counted."""
    failed = sum(r is None for r in reads)
    seconds = [r for r in reads if r is not None]
    if not seconds:
        return {"count": 0, "failed": failed, "p50_ms": float("nan"), "p99_ms": float("nan"),
                "max_ms": float("nan")}
    ordered = sorted(seconds)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1e3  # noqa: E731
    return {"count": len(ordered), "failed": failed,
            "p50_ms": statistics.median(ordered) * 1e3,
            "p99_ms": pick(0.99), "max_ms": ordered[-1] * 1e3}


def machine_facts(data: Path) -> dict[str, Any]:
    def read(path: str) -> str:
        try:
            return Path(path).read_text().strip()
        except OSError:
            return "?"

    cpu = next((line.split(":", 1)[1].strip() for line in read("/proc/cpuinfo").splitlines()
                if line.startswith("model name")), "?")
    mem_kib = int(read("/proc/meminfo").split()[1])
    disk = subprocess.run(["df", "-h", "--output=source,fstype,size,avail", str(data)],
                          capture_output=True, text=True).stdout.strip().splitlines()[-1]
    device = disk.split()[0].rsplit("/", 1)[-1]
    rotational = read(f"/sys/block/{device}/queue/rotational")
    return {"cpu": cpu, "cores": len(__import__("os").sched_getaffinity(0)),
            "kernel": platform.release(), "memory_gib": mem_kib / 2**20,
            "disk": disk, "rotational": rotational,
            "rmem_max": int(read("/proc/sys/net/core/rmem_max")),
            "rmem_default": int(read("/proc/sys/net/core/rmem_default")),
            "dirty_ratio": read("/proc/sys/vm/dirty_ratio"),
            "dirty_background_ratio": read("/proc/sys/vm/dirty_background_ratio"),
            "python": platform.python_version()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/dev", help="the dev preset's build directory")
    parser.add_argument("--data", default="build/bench-data",
                        help="scratch directory on the disk under test (acquisitions, files)")
    parser.add_argument("--json", required=True, help="where to write the figures")
    parser.add_argument("--quick", action="store_true", help="short runs, to check the harness")
    parser.add_argument("--durability-only", action="store_true",
                        help="only the sustained rate with durability periodic next to never")
    args = parser.parse_args()
    bench = Bench(args)
    results = bench.durability_only() if args.durability_only else bench.run()
    Path(args.json).write_text(json.dumps(results, indent=1))
    say(f"figures written to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
