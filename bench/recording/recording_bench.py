"""Sustained recording through the real server, next to references measured in the same run.

A native board sender pinned to one core streams sequence-stamped events (1 KiB and 8 KiB)
whose bytes follow from their sequence numbers; the server (veskdaq-server) runs pinned to one
core and, where the machine has at least six, again on four (bench/recording/layout.py), each
layout a server process of its own. The references run on the server's widest layout:
  (a) a bare recvmmsg receiver that stores nothing: burst zero-loss rate, CPU per GB;
  (b) a bare two-thread recorder (one thread receives, one appends large blocks to a file on
      the same disk, a bounded buffer of the server's default 1 GiB between them): burst
      zero-loss rate (the same bursts and search as (a)) with its CPU per GB next to (a) at the
      same rate, and the sustained zero-loss rate with buffered writes and with direct writes
      (O_DIRECT from aligned blocks, past the page cache);
  (c) the disk's sustained write rate (large appends, fsync at the end), and (c') the same with
      direct writes.
Every rate is found by bench/recording/search.py: the highest clean rate, stated within 5 % of
the lowest lossy one. Every server run records into a fresh acquisition, whose events are then
all checked byte for byte (bench/recording/acquisition_check, through the reader library) and
sampled through veskacq; the acquisition is deleted right after. Figures: burst and sustained
zero-loss rates per layout and what bounded each (sender, disk, CPU), CPU per GB next to (a),
RSS/threads/fds/bytes in flight every second of the runs, the register-read round trip over
HTTP idle and while streaming, RSS after an overload burst, and on the widest layout the
sustained rate of 8 KiB events with the page polling the server (bench/recording/
page_pollers.py) next to monitoring off, and with durability periodic next to never. Writes
everything to a JSON file for bench/recording/report.py, after every stage, so that an
interrupted run leaves what it measured.

    python bench/recording/recording_bench.py --build build/dev --data build/bench-data \
        --json results.json [--quick]
"""

from __future__ import annotations

import argparse
import json
import os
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
import search  # noqa: E402
from layout import Layout, pin_driver, plan_cores  # noqa: E402
from page_pollers import PagePollers  # noqa: E402
from server import Server, counts_since, has_option  # noqa: E402

import veskacq  # noqa: E402

EVENT_SIZES = (1024, 8192)
MB = search.MB
STARTED = time.monotonic()
# The server's switch for live sampling of events; the comparison is left out where the server
# has none.
NO_MONITOR = "--no-monitor"
# The server's switch for direct writes of event data (on by default where the file system takes
# it); a server without it writes through the page cache.
DIRECT_IO = "--direct-io"
# Of the run's time, what the bursts, round trips and overload still to come take at most.
RESERVED_SECONDS = 90
# Bytes in flight within this share of their bound: the writes fell behind.
IN_FLIGHT_FULL = 0.9


def say(text: str) -> None:
    print(f"[{time.monotonic() - STARTED:6.0f} s] {text}", flush=True)


class Plan:
    """Durations and step counts; --quick shortens every run to validate the harness."""

    def __init__(self, quick: bool) -> None:
        self.quick = quick
        self.disk_seconds = 5 if quick else 20
        self.burst_seconds = 1.5 if quick else 3
        self.burst_steps = 3 if quick else 6
        self.sustained_seconds = 5 if quick else 60
        self.sustained_steps = 2 if quick else 4
        # The whole run keeps within the time the benchmark took before its searches were made
        # to find the limits (17 minutes on a busy 15-core machine): sustained searches get
        # fewer runs when it runs late, and the report shows how closely each was pinned.
        self.minutes = 5 if quick else 17
        self.same_rate_seconds = 2 if quick else 5
        self.round_trips = 40 if quick else 200
        self.overload_seconds = 2 if quick else 10


def seed(figure: dict[str, Any]) -> tuple[float, Optional[dict]]:
    """Where a sustained search starts from a figure found before (a burst figure, or the
    default server's for a variant): at it (as fast as the sender can, if that was clean), else
    just below what its lowest lossy run stored; and that run, an upper bound for the same
    subject."""
    best, lossy = figure["best"], figure["lossy"]
    if best:
        return (0.0 if figure["bound"] == "sender" else best["offered_mb_s"] * MB), lossy
    return search.next_rate(None, lossy, search.PRECISION), lossy


class Bench:
    def __init__(self, args: argparse.Namespace) -> None:
        self.plan = Plan(args.quick)
        self.plan.minutes = args.minutes or self.plan.minutes
        self.build = Path(args.build).resolve() / "bench" / "recording"
        self.data = Path(args.data).resolve()
        self.data.mkdir(parents=True, exist_ok=True)
        self.json = Path(args.json)
        # Recordings an interrupted run left behind.
        for stale in (self.data / "acquisitions").glob("bench-*"):
            shutil.rmtree(stale)
        self.server_executable = Path(sys.executable).parent / "veskdaq-server"
        self.cores = plan_cores()
        self.references_on = self.cores.widest
        self.results: dict[str, Any] = {
            "quick": args.quick, "machine": machine_facts(self.data),
            "cores": self.cores.describe(), "server": {}, "shortened": [],
            "budget_minutes": self.plan.minutes,
            "server_writes": "direct" if has_option(self.server_executable, DIRECT_IO)
            else "buffered"}
        pin_driver(self.cores)
        self.runs: list[dict[str, Any]] = []  # every server run, for the plot
        # Sustained searches to come: (b) buffered and direct, two sizes per layout, then on the
        # widest the page polling, monitoring off where the server can, durability never.
        self.searches_left = 2 + 2 * len(self.cores.layouts) + 2 + \
            has_option(self.server_executable, NO_MONITOR)
        self.sustained_costs: list[float] = []  # wall seconds of each sustained run
        self.names = 0
        self.top_rate = 2e9  # the sender's top rate in bytes/s, until measured

    def save(self) -> None:
        self.results["server_runs"] = self.runs
        self.results["seconds"] = time.monotonic() - STARTED
        self.json.write_text(json.dumps(self.results, indent=1))

    # Free space: a run writes its whole stream to the disk before it is checked and deleted.
    def disk_room(self) -> int:
        """Bytes a run may write (each recording is deleted once checked): four fifths of the
        free space, less 4 GB for everyone else; on a file system in memory (tmpfs) no more than
        a third of the memory available either."""
        room = shutil.disk_usage(self.data).free * 4 // 5 - 4 * 10**9
        if self.results["machine"]["disk"].split()[1] == "tmpfs":
            room = min(room, memory_available() // 3)
        return max(0, room)

    def fit_to_disk(self, rate: float, seconds: float) -> float:
        """`seconds`, or fewer where a stream at `rate` (0: the sender's top) would not fit."""
        fitting = self.disk_room() / (rate or self.top_rate)
        if fitting < 1:
            raise RuntimeError(f"too little free space under {self.data} for a run")
        if fitting < seconds:
            say(f"  (shortened to {fitting:.0f} s: {self.disk_room() / 1e9:.0f} GB may be "
                "written)")
            self.results["shortened"].append({"planned": seconds, "seconds": fitting})
        return min(seconds, fitting)

    def loss_cause(self, writes_fell_behind: bool, stored_mb_s: float, disk_mb_s: float) -> str:
        """What a lossy run ran out of: the disk when the writes fell behind at about the disk's
        own rate, else the processor (receiving, or writing)."""
        if not writes_fell_behind:
            return "CPU (receiving)"
        return "disk" if stored_mb_s >= 0.8 * disk_mb_s else "CPU (writing)"

    # References.
    def reference_run(self, rate: float, seconds: float, record: bool, direct: bool = False,
                      layout: Optional[Layout] = None, kind: str = "burst",
                      event_bytes: int = 8192) -> tuple[bool, dict[str, Any]]:
        began = time.monotonic()
        if record:
            programs.sync_disk()
            seconds = self.fit_to_disk(rate, seconds)
        layout = layout or self.references_on
        run = programs.receive(self.build, self.sender, layout.taskset, event_bytes, rate,
                               seconds, self.data / "recorder.bin" if record else None, direct)
        result = {"kind": kind, "asked_mb_s": rate / MB, "offered_mb_s": run.offered_mb_s,
                  "stored_mb_s": run.stored_mb_s, "zero_loss": run.zero_loss,
                  "lost": run.lost, "cpu_s_per_gb": run.cpu_s_per_gb, "seconds": seconds,
                  "cpus": layout.taskset, "direct": run.received.get("direct", False),
                  "received_mb_s": run.received["bytes"] / max(run.sent["seconds"], 1e-9) / MB,
                  **{k: run.received[k] for k in ("kernel_drops", "buffer_drops", "cpu_seconds",
                                                   "buffer_peak", "drain_seconds")}}
        if not run.zero_loss:
            disk = self.results["disk_direct" if direct else "disk"]["mb_s"]
            result["loss_cause"] = self.loss_cause(run.received["buffer_drops"] > 0,
                                                   run.stored_mb_s, disk)
        if kind == "sustained":
            self.sustained_costs.append(time.monotonic() - began)
        name = ("(b) recorder" + (", direct" if direct else "")) if record else "(a) receiver"
        r = run.received
        losses = (f"lost {run.lost + r['buffer_drops']} datagrams ({r['kernel_drops']} "
                  f"dropped by the kernel, {r['buffer_drops']} for want of buffer)")
        say(f"  {name} at {run.offered_mb_s:6.1f} MB/s for {seconds:g} s: "
            f"{'zero loss' if run.zero_loss else losses}, {run.cpu_s_per_gb:.2f} CPU s/GB")
        return run.zero_loss, result

    def disk_references(self) -> None:
        """(c) and (c'): direct writes settle at once; buffered ones only once the page cache is
        full, so they run longer."""
        plan = self.plan
        for key, direct, seconds, name in (
                ("disk", False, plan.disk_seconds, "(c) disk"),
                ("disk_direct", True, plan.disk_seconds / 2, "(c') disk, direct writes")):
            say(f"{name}: appending for {seconds:g} s, then fsync")
            room = self.disk_room()
            if room < 10**9:  # (and a limit of 0 would be none at all)
                raise RuntimeError(f"too little free space under {self.data} for the benchmark")
            disk = programs.disk_write(self.build, self.data / "disk.bin", seconds, room,
                                       direct)
            disk["capped"] = disk["write_seconds"] < seconds * 0.99
            refused = "" if disk["direct"] == direct else ", the file system refused O_DIRECT"
            say(f"  {disk['mb_s']:.1f} MB/s ({disk['bytes'] / 1e9:.1f} GB, slowest write "
                f"{disk['slowest_write']:.2f} s{refused})")
            self.results[key] = disk
            programs.sync_disk()

    def references(self) -> None:
        plan = self.plan
        self.disk_references()
        say(f"(a) bare receiver, bursts of {plan.burst_seconds:g} s")
        figure = search.search(lambda r: self.reference_run(r, plan.burst_seconds, False), 0,
                               plan.burst_steps)
        self.top_rate = max(r["offered_mb_s"] for r in figure["runs"]) * MB
        figure["sender_top_mb_s"] = self.top_rate / MB
        self.results["a_burst"] = figure
        self.bare_sender()

        say(f"(b) bare two-thread recorder, bursts of {plan.burst_seconds:g} s")
        self.results["b_burst"] = self.recorder_bursts()
        self.save()

        # Both start at (b)'s burst figure (bursts are written buffered, so only the buffered
        # search takes its lowest lossy burst as an upper bound): the disk's rates measured by
        # one writing thread are no ceiling for (b), whose writes overlap its receiving.
        b = self.results["b_burst"]
        start, lossy = seed(b)
        starts = {"buffered": (start, lossy), "direct": (start, None)}
        self.results["b_sustained"] = {}
        for mode, (start, lossy) in starts.items():
            say(f"(b) bare two-thread recorder, {mode} writes, {plan.sustained_seconds} s runs")
            self.results["b_sustained"][mode] = search.search(
                lambda r: self.reference_run(r, plan.sustained_seconds, True, mode == "direct",
                                             kind="sustained"),
                start, self.sustained_steps(), lossy)
            self.save()

    def bare_sender(self) -> None:
        """The sender's top rate next to a bare segmentation-offload sendmmsg loop on its core,
        where the sender has one: whether the sender, rather than a subject, bounds a figure."""
        if not self.sender.has_bare():
            say("  (this board sender has no bare reference)")
            return
        run = programs.receive(self.build, self.sender, self.references_on.taskset, 8192, 0,
                               self.plan.burst_seconds, bare=True)
        self.results["sender"] = {"top_mb_s": self.top_rate / MB, "bare_mb_s": run.offered_mb_s}
        say(f"  the sender's top rate {self.top_rate / MB:.1f} MB/s, a bare sendmmsg loop on its "
            f"core {run.offered_mb_s:.1f} MB/s")

    def recorder_bursts(self) -> dict[str, Any]:
        """(b) searched as (a) was, so that the burst and CPU aims set against (a) can be read
        against a program that stores the data and does nothing else; its CPU per GB is put
        next to (a)'s at the same rate, as the server's is."""
        plan = self.plan
        figure = search.search(lambda r: self.reference_run(r, plan.burst_seconds, True), 0,
                               plan.burst_steps)
        if figure["best"]:
            _, figure["a_same_rate"] = self.reference_run(figure["best"]["offered_mb_s"] * MB,
                                                          plan.burst_seconds, False)
        return figure

    # The server.
    def server_run(self, event_bytes: int, rate: float, seconds: float, kind: str,
                   during: Optional[Callable[[threading.Thread], Any]] = None
                   ) -> tuple[bool, dict[str, Any]]:
        """One recording: stream, settle, check every event, delete. `during` runs on this
        thread while the sender streams (round trips); its value is kept. Without it, the
        server is sampled every second."""
        began = time.monotonic()
        if kind.startswith("sustained"):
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
        observed = (during or self.sample_every_second)(streamer)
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
                  "offered_mb_s": offered / MB, "layout": self.server_layout.name,
                  "seconds": sent["seconds"], "sent_events": sent["events"],
                  "stored_mb_s": check["intact"] * event_bytes / sent["seconds"] / MB,
                  "clean": clean, "check": check, "veskacq": sampled, "counters": counters,
                  "held_in_flight": stats_after["in_flight"]["bytes"],
                  "cpu_seconds": cpu,
                  "cpu_s_per_gb": cpu / (counters["stored_bytes"] / 1e9)
                  if counters["stored_bytes"] else float("nan"),
                  "observed": observed if during else None,
                  "samples": None if during else observed}
        if not clean:
            peak = max((s["in_flight_mib"] for s in result["samples"] or []), default=0.0)
            limit = stats_after["in_flight"]["limit"] / 2**20
            full = counters["bytes_overload"] > 0 or peak >= IN_FLIGHT_FULL * limit
            result["loss_cause"] = self.loss_cause(full, result["stored_mb_s"],
                                                   self.server_disk_mb_s())
        self.runs.append(result)
        if kind.startswith("sustained"):
            self.sustained_costs.append(time.monotonic() - began)
        say(f"  server {self.server_layout.name} {event_bytes} B {kind} at {offered / MB:6.1f} "
            f"MB/s for {seconds:g} s: {check['intact']}/{sent['events']} intact, "
            f"{check['corrupted']} corrupted, {check['missing']} missing, "
            f"{result['cpu_s_per_gb']:.2f} CPU s/GB (checked in {check['seconds']:.0f} s) -> "
            f"{'clean' if clean else 'NOT clean (' + result['loss_cause'] + ')'}")
        return clean, result

    def server_disk_mb_s(self) -> float:
        """The disk rate the server's writes can reach: (c') where it writes direct, else (c)."""
        direct = self.results["server_writes"] == "direct" and self.results["disk_direct"]["direct"]
        return self.results["disk_direct" if direct else "disk"]["mb_s"]

    def sample_every_second(self, streamer: threading.Thread) -> list[dict[str, float]]:
        samples, started = [], time.monotonic()
        while streamer.is_alive():
            in_flight = self.server.stats()["in_flight"]["bytes"] / 2**20
            samples.append({"t": time.monotonic() - started, **self.server.sample(),
                            "in_flight_mib": in_flight})
            streamer.join(max(0.0, len(samples) - (time.monotonic() - started)))
        return samples

    def sustained(self, size: int, start: float, lossy: Optional[dict], kind: str = "sustained"
                  ) -> dict[str, Any]:
        plan = self.plan
        return search.search(
            lambda r: self.server_run(size, r, plan.sustained_seconds, kind), start,
            self.sustained_steps(), lossy)

    def sustained_steps(self) -> int:
        """Runs for the next sustained search: the plan's, or when time runs short its share of
        the time left among the searches still to come (two at least: a lossy and a clean run
        give a figure), each run costing what the sustained runs so far cost (stream, settle,
        check, delete)."""
        searches = self.searches_left
        self.searches_left -= 1
        left = STARTED + self.plan.minutes * 60 - time.monotonic() - RESERVED_SECONDS
        per_run = statistics.mean(self.sustained_costs) if self.sustained_costs else \
            self.plan.sustained_seconds + 20
        share = round(left / per_run / max(searches, 1))
        if share < self.plan.sustained_steps:
            say(f"  ({max(2, share)} runs at most: {left / 60:.1f} minutes left for {searches} "
                "sustained searches)")
        return max(2, min(self.plan.sustained_steps, share))

    def server_figures(self, layout: Layout) -> dict[str, Any]:
        plan = self.plan
        figures: dict[str, Any] = {"cpus": list(layout.cpus), "idle": self.server.sample()}
        self.results["server"][layout.key] = figures
        for size in EVENT_SIZES:
            say(f"server on {layout.name}, burst, {size} B events, {plan.burst_seconds:g} s runs")
            figures[f"burst_{size}"] = search.search(
                lambda r: self.server_run(size, r, plan.burst_seconds, "burst"), 0,
                plan.burst_steps)
        self.save()
        for size in EVENT_SIZES:
            say(f"server on {layout.name}, sustained, {size} B events, "
                f"{plan.sustained_seconds} s runs")
            figure = self.sustained(size, *seed(figures[f"burst_{size}"]))
            if figure["best"]:
                # Reference (a) at the same offered rate and on the same cores, for CPU per GB at
                # equal load.
                _, figure["a_same_rate"] = self.reference_run(
                    figure["best"]["offered_mb_s"] * MB, plan.same_rate_seconds, False,
                    layout=layout, kind="same rate")
            figures[f"sustained_{size}"] = figure
            self.save()
        return figures

    def round_trips(self) -> None:
        plan = self.plan
        say(f"register read over HTTP: {plan.round_trips} idle")
        self.sender.target(self.server.receiver_port)
        idle = [self.server.register_read() for _ in range(plan.round_trips)]
        figures = self.results["server"][self.server_layout.key]
        best = max(figures["sustained_8192"]["mb_s"], figures["sustained_1024"]["mb_s"])
        b = max(f["mb_s"] for f in self.results["b_sustained"].values())
        rate = (best or b or 100) * MB / 2
        say(f"register read over HTTP: {plan.round_trips} while streaming 8192 B events at "
            f"{rate / MB:.0f} MB/s")

        def reads(streamer: threading.Thread) -> list[float]:
            time.sleep(0.5)
            return [self.server.register_read() for _ in range(plan.round_trips)
                    if streamer.is_alive()]

        _, run = self.server_run(8192, rate, 5 + plan.round_trips * 0.02, "round-trip", reads)
        streaming = run["observed"]
        self.results["round_trip"] = {"idle": percentiles(idle), "streaming": percentiles(
            streaming), "streaming_mb_s": rate / MB, "streaming_run_clean": run["clean"],
            "layout": self.server_layout.name}
        say(f"  idle p50 {self.results['round_trip']['idle']['p50_ms']:.2f} ms, streaming p50 "
            f"{self.results['round_trip']['streaming']['p50_ms']:.2f} ms")

    def overload(self) -> None:
        plan = self.plan
        say(f"overload: the sender as fast as it can for {plan.overload_seconds} s")
        time.sleep(2)
        before = self.server.sample()
        _, run = self.server_run(8192, 0, plan.overload_seconds, "overload")
        time.sleep(3)
        after = self.server.sample()
        self.results["overload"] = {"before": before, "after": after, "run": run,
                                    "layout": self.server_layout.name,
                                    "peak_rss_mib": max(s["rss_mib"] for s in run["samples"])}
        say(f"  RSS {before['rss_mib']:.0f} MiB before, peak "
            f"{self.results['overload']['peak_rss_mib']:.0f} MiB, {after['rss_mib']:.0f} MiB "
            "once idle again")

    def polled(self, main: dict[str, Any]) -> dict[str, Any]:
        """The sustained search of 8 KiB events again with the page open in three tabs, below
        the figure without them (`main`, whose lossy run bounds this one too)."""
        say(f"server sustained, 8 KiB events, monitoring on and the page polling from 3 "
            f"clients, {self.plan.sustained_seconds} s runs")
        start = seed(main)[0]
        with PagePollers(self.server.base) as pollers:
            figure = self.sustained(8192, start, main["lossy"], "sustained-polled")
        figure["pollers"] = pollers.summary()
        return figure

    def variant(self, name: str, options: tuple[str, ...], main: dict[str, Any]
                ) -> dict[str, Any]:
        """The sustained search of 8 KiB events on a server of its own started with `options`
        on the widest layout, from the default server's figure `main` (which says nothing of
        this one's upper bound)."""
        layout = self.cores.widest
        log = self.data / f"server-{name}.log"
        with self.open_server(layout, log, options):
            say(f"server sustained, 8 KiB events, {name} ({' '.join(options)}), "
                f"{self.plan.sustained_seconds} s runs")
            start = seed(main)[0]
            return self.sustained(8192, start, None, f"sustained-{name}")

    def monitoring(self, main: dict[str, Any], polled: dict[str, Any]) -> None:
        figure: dict[str, Any] = {"polled": polled}
        if has_option(self.server_executable, NO_MONITOR):
            figure["off"] = self.variant("monitoring-off", (NO_MONITOR,), main)
            off = figure["off"]["mb_s"]
            figure["ratio"] = polled["mb_s"] / off if off else None
        else:
            say(f"  (no {NO_MONITOR} in this server: monitoring cannot be turned off)")
            figure["off"], figure["ratio"] = None, None
        self.results["monitoring"] = figure
        self.save()

    def durability(self, main: dict[str, Any]) -> None:
        """The sustained zero-loss rate of 8 KiB events with the default durability policy
        ("periodic": data, index and record synced every second), the default server's figure,
        next to "never" on a server of its own."""
        never = self.variant("durability-never", ("--durability", "never"), main)
        figure = {"periodic": main, "never": never,
                  "ratio": main["mb_s"] / never["mb_s"] if never["mb_s"] else None}
        say(f"  durability: periodic {main['mb_s']:.1f} MB/s, never {never['mb_s']:.1f} MB/s")
        self.results["durability"] = figure
        self.save()

    def open_server(self, layout: Layout, log: Path, options: tuple[str, ...] = ()) -> Server:
        self.server_layout = layout
        self.server = Server(self.server_executable, self.data / "acquisitions", log,
                             layout.taskset, options)
        return self.server

    def run(self) -> dict[str, Any]:
        with programs.Sender(self.build, self.cores.sender) as self.sender:
            self.references()
            polled = None
            for layout in self.cores.layouts:
                with self.open_server(layout, self.data / f"server-{layout.key}.log"):
                    self.server.connect(self.sender.address)
                    self.sender.target(self.server.receiver_port)
                    if self.server.register_read() is None:
                        raise RuntimeError("the board did not answer a register read")
                    figures = self.server_figures(layout)
                    if layout == self.cores.widest:
                        self.round_trips()
                        self.overload()
                        self.save()
                        polled = self.polled(figures["sustained_8192"])
            main = self.results["server"][self.cores.widest.key]["sustained_8192"]
            self.monitoring(main, polled)
            self.durability(main)
        self.save()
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


def memory_available() -> int:
    """Bytes of memory the kernel could give out now (MemAvailable)."""
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * 1024
    return 0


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
    return {"cpu": cpu, "cores": os.cpu_count(), "cores_available": len(os.sched_getaffinity(0)),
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
    parser.add_argument("--minutes", type=float,
                        help="keep the run within this many minutes (default 17, --quick 5)")
    args = parser.parse_args()
    bench = Bench(args)
    try:
        bench.run()
    finally:
        bench.save()  # what was measured, also when a stage failed or the run was interrupted
    say(f"figures written to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
