"""The dated benchmark report: the recording benchmark's figures (recording_bench.py's JSON),
each next to its same-run reference with the ratio, what bounded it and the issue's aims marked
met or not, the machine and its cores, a plot of stored against offered rate per layout, and the
other benchmarks' output as they printed it. A run cut short is reported as far as it went.

    python bench/recording/report.py --json results.json --others DIR --out bench/results/D.md

writes D.md and D.png beside it; DIR holds one NAME.txt per other benchmark.
"""

from __future__ import annotations

import argparse
import json
import math
from pathlib import Path
from typing import Any, Optional

EVENT_SIZES = (1024, 8192)
# How far RSS may move and still count as flat, or as back to idle.
RSS_TOLERANCE_MIB = 64
WARM_UP_SECONDS = 5
LINE_RATE_MB_S = 1250.0  # 10 GbE
Row = tuple[str, ...]


def fmt(value: Optional[float], digits: int = 1) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "-"
    return f"{value:,.{digits}f}"


def ratio(value: Optional[float], reference: Optional[float]) -> Optional[float]:
    if not value or not reference:
        return None
    return value / reference


def met(ok: Optional[bool]) -> str:
    return "-" if ok is None else ("**met**" if ok else "**not met**")


def size_name(size: int) -> str:
    return f"{size // 1024} KiB"


def cores_text(cpus: list[int]) -> str:
    if len(cpus) > 1 and cpus == list(range(cpus[0], cpus[-1] + 1)):
        return f"cores {cpus[0]}-{cpus[-1]}"
    return ("core " if len(cpus) == 1 else "cores ") + ", ".join(str(c) for c in cpus)


def layout_name(cpus: list[int]) -> str:
    return "1 core" if len(cpus) == 1 else f"{len(cpus)} cores"


def layouts(results: dict) -> list[tuple[str, dict]]:
    """(name, figures) of each server layout measured, narrowest first."""
    return [(layout_name(f["cpus"]), f) for f in results.get("server", {}).values()]


def at_least(figure: Optional[dict]) -> str:
    """'>= ' for a figure bounded by the sender: its limit lies higher."""
    return ">= " if figure and figure.get("bound") == "sender" else ""


def rate(figure: Optional[dict]) -> str:
    """A searched figure: its rate, or why there is none."""
    if not figure:
        return "not measured"
    if not figure.get("best"):
        return "lost data in every run"
    return f"{at_least(figure)}{fmt(figure['mb_s'])} MB/s"


def bracket(figure: Optional[dict]) -> str:
    """How closely the search pinned the figure, and what bounded it."""
    if not figure or not figure.get("runs"):
        return ""
    lossy, within = figure.get("lossy"), figure.get("within")
    parts = []
    if figure.get("best") and lossy and within is not None:
        burst = " in a burst" if lossy.get("kind") == "burst" else ""
        parts.append(f"lost data at {fmt(lossy['offered_mb_s'])}{burst}: " + (
            f"within {fmt(within * 100)} %" if within >= 0 else
            "below the figure: runs at the same rate varied by more than 5 %"))
    parts.append("no run lost data within the search's runs" if figure["bound"] == "not found"
                 else f"bound: {figure['bound']}")
    return "; ".join(parts)


def figure_cell(figure: Optional[dict]) -> str:
    detail = bracket(figure)
    return rate(figure) + (f" ({detail})" if detail else "")


def best_b(results: dict) -> tuple[Optional[str], Optional[dict]]:
    """The better of (b)'s sustained figures, buffered or direct."""
    figures = (results.get("b_sustained") or {}).items()
    mode, figure = max(figures, key=lambda kv: kv[1]["mb_s"], default=(None, None))
    return mode, figure


def burst_aim_met(figure: dict, a: dict) -> Optional[bool]:
    """Whether a burst figure reaches 90 % of (a)'s; None where this run cannot tell (a figure
    bounded by the sender is a lower bound)."""
    if not a.get("mb_s"):
        return None
    if not figure["mb_s"]:
        return False
    if figure["mb_s"] / a["mb_s"] >= 0.9:
        return None if at_least(a) else True
    return None if at_least(figure) else False


def same_rate(same: dict, rate_mb_s: float) -> str:
    """Where (a) ran for a CPU comparison: at the subject's rate, unless the sender fell short."""
    if same["offered_mb_s"] >= rate_mb_s * 0.98:
        return "at the same rate"
    return f"at {fmt(same['offered_mb_s'])} MB/s, the sender falling short of the same rate"


def rss_series(run: Optional[dict]) -> Optional[dict[str, Any]]:
    """Start, min, max, end and spread of a run's RSS samples after the warm-up."""
    samples = (run or {}).get("samples") or []
    warm = [s for s in samples if s["t"] >= min(WARM_UP_SECONDS, run["seconds"] / 4)] or samples
    if not warm:
        return None
    rss = [s["rss_mib"] for s in warm]
    return {"first": rss[0], "min": min(rss), "max": max(rss), "last": rss[-1],
            "spread": max(rss) - min(rss),
            "in_flight_max": max(s.get("in_flight_mib", 0) for s in samples),
            "threads": (min(s["threads"] for s in samples), max(s["threads"] for s in samples)),
            "fds": (min(s["fds"] for s in samples), max(s["fds"] for s in samples)),
            "samples": len(samples)}


def clean_sustained_runs(results: dict) -> list[dict]:
    return [r for r in results.get("server_runs", [])
            if r["kind"].startswith("sustained") and r["clean"] and r.get("samples")]


def sender_top(results: dict) -> Optional[float]:
    """The highest rate the sender offered in any run: its top rate varies from run to run with
    what else the machine does."""
    runs = list(results.get("server_runs", []))
    runs += (results.get("a_burst") or {}).get("runs", [])
    runs += (results.get("b_burst") or {}).get("runs", [])
    return max((r["offered_mb_s"] for r in runs), default=None)


# The aims.
def sustained_aims(results: dict) -> list[Row]:
    mode, b = best_b(results)
    rows = []
    for name, figures in layouts(results):
        for size in EVENT_SIZES:
            figure = figures.get(f"sustained_{size}")
            if not figure or not b:
                continue
            r = ratio(figure["mb_s"], b["mb_s"])
            rows.append((f"sustained zero-loss, {size_name(size)} events, server on {name} >= 90 "
                         "% of the best (b)", rate(figure),
                         f"(b) {mode} {rate(b)}" if b["best"] else "(b) lost data in every run",
                         fmt(r, 3), met((r or 0) >= 0.9) if b["best"] else "-"))
    widest = layouts(results)[-1] if layouts(results) else None
    figure = widest[1].get("sustained_8192") if widest else None
    disk = (results.get("disk_direct") or {}).get("mb_s")
    top = sender_top(results)
    if figure and disk and top:
        reachable = min(disk, top)
        line_rate = figure["mb_s"] >= LINE_RATE_MB_S
        rows.append((f"sustained zero-loss, 8 KiB events, server on {widest[0]} >= 1,250 MB/s "
                     "(10 GbE line rate) where the disk and the sender allow it", rate(figure),
                     f"lower of (c') {fmt(disk)} and the sender's top {fmt(top)} MB/s",
                     fmt(ratio(figure["mb_s"], LINE_RATE_MB_S), 3),
                     met(line_rate) if line_rate or reachable >= LINE_RATE_MB_S else
                     "out of reach here"))
        r = ratio(figure["mb_s"], reachable)
        rows.append((f"sustained zero-loss, 8 KiB events, server on {widest[0]} >= 90 % of the "
                     "lower of (c') and the sender's top rate", rate(figure),
                     f"{fmt(reachable)} MB/s", fmt(r, 3), met((r or 0) >= 0.9)))
    return rows


def comparison_aims(results: dict) -> list[Row]:
    rows = []
    monitoring = results.get("monitoring")
    if monitoring and monitoring.get("off"):
        polled, off = monitoring["polled"], monitoring["off"]
        r = ratio(polled["mb_s"], off["mb_s"])
        rows.append(("sustained zero-loss, 8 KiB events, monitoring on and the page polling >= "
                     "95 % of monitoring off", rate(polled), rate(off), fmt(r, 3),
                     met((r or 0) >= 0.95) if off["best"] else "-"))
    elif monitoring:
        rows.append(("sustained zero-loss, 8 KiB events, monitoring on and the page polling >= "
                     "95 % of monitoring off", rate(monitoring["polled"]),
                     "this server cannot turn monitoring off", "-", "-"))
    sender = results.get("sender")
    if sender:
        r = ratio(sender["top_mb_s"], sender["bare_mb_s"])
        rows.append(("the board sender's top rate >= a bare segmentation-offload sendmmsg loop "
                     "on its core", f"{fmt(sender['top_mb_s'])} MB/s",
                     f"{fmt(sender['bare_mb_s'])} MB/s", fmt(r, 3), met((r or 0) >= 1.0)))
    durability = results.get("durability")
    if durability:
        periodic, never = durability["periodic"], durability["never"]
        r = ratio(periodic["mb_s"], never["mb_s"])
        rows.append(("sustained zero-loss, 8 KiB events, durability periodic (default) >= 90 % "
                     "of never", rate(periodic), rate(never), fmt(r, 3),
                     met((r or 0) >= 0.9) if never["best"] else "-"))
    return rows


def burst_and_cpu_aims(results: dict) -> list[Row]:
    a = results.get("a_burst")
    rows = []
    per_layout_cpu: dict[int, dict[str, float]] = {size: {} for size in EVENT_SIZES}
    for name, figures in layouts(results):
        for size in EVENT_SIZES:
            figure = figures.get(f"burst_{size}")
            if figure and a:
                rows.append((f"burst zero-loss, {size_name(size)} events, server on {name} >= 90 "
                             "% of (a)", rate(figure), f"(a) {rate(a)}",
                             fmt(ratio(figure["mb_s"], a["mb_s"]), 3),
                             met(burst_aim_met(figure, a))))
        for size in EVENT_SIZES:
            figure = figures.get(f"sustained_{size}") or {}
            best, same = figure.get("best"), figure.get("a_same_rate")
            if not (best and same):
                continue
            per_layout_cpu[size][name] = best["cpu_s_per_gb"]
            r = ratio(best["cpu_s_per_gb"], same["cpu_s_per_gb"])
            rows.append((f"server CPU per GB, {size_name(size)} events, on {name} <= 1.5x (a) "
                         "at the same rate", f"{fmt(best['cpu_s_per_gb'], 2)} s/GB",
                         f"(a) {fmt(same['cpu_s_per_gb'], 2)} s/GB "
                         f"{same_rate(same, best['offered_mb_s'])}", fmt(r, 3),
                         met(r is not None and r <= 1.5)))
    for size, by_layout in per_layout_cpu.items():
        if len(by_layout) > 1:
            (one, narrow), (wide_name, wide) = list(by_layout.items())[0], \
                list(by_layout.items())[-1]
            rows.append((f"server CPU per GB, {size_name(size)} events, on {wide_name} no higher "
                         f"than on {one} (at each layout's sustained figure)",
                         f"{fmt(wide, 2)} s/GB", f"{fmt(narrow, 2)} s/GB",
                         fmt(ratio(wide, narrow), 3), met(wide <= narrow)))
    return rows


def memory_aims(results: dict) -> list[Row]:
    rows = []
    runs = clean_sustained_runs(results)
    series = [s for s in (rss_series(r) for r in runs) if s]
    if series:
        spread = max(s["spread"] for s in series)
        rows.append((f"RSS flat over every clean sustained run (spread after {WARM_UP_SECONDS} s "
                     f"<= {RSS_TOLERANCE_MIB} MiB)",
                     f"{fmt(min(s['min'] for s in series), 0)}-"
                     f"{fmt(max(s['max'] for s in series), 0)} MiB over {len(series)} runs",
                     f"largest spread {fmt(spread, 0)} MiB", "-",
                     met(spread <= RSS_TOLERANCE_MIB)))
    overload = results.get("overload")
    if overload:
        before, after = overload["before"]["rss_mib"], overload["after"]["rss_mib"]
        rows.append((f"RSS back to idle after an overload burst (<= idle + {RSS_TOLERANCE_MIB} "
                     "MiB)", f"{fmt(after, 0)} MiB after (peak {fmt(overload['peak_rss_mib'], 0)})",
                     f"{fmt(before, 0)} MiB before", fmt(ratio(after, before), 2),
                     met(after <= before + RSS_TOLERANCE_MIB)))
    return rows


def aims(results: dict) -> list[Row]:
    return sustained_aims(results) + comparison_aims(results) + burst_and_cpu_aims(results) + \
        memory_aims(results)


def table(header: Row, rows: list[Row]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return lines


def machine_section(results: dict) -> list[str]:
    m, cores = results["machine"], results["cores"]
    server = " and on ".join(cores_text(c) for c in cores["layouts"])
    driver = cores_text(cores["driver"]) if cores["driver"] else "any core (none left over)"
    writes = {"direct": "direct writes (O_DIRECT) where the file system takes them",
              "buffered": "writes through the page cache"}.get(results.get("server_writes"), "-")
    return [
        "## Machine",
        "",
        f"- the server under test stores event data with {writes}",
        f"- CPU: {m['cpu']}, {m['cores']} cores ({m.get('cores_available', m['cores'])} "
        f"available to the benchmark): the board sender on core {cores['sender']}, the "
        f"server on {server} (a server process for each), the references (a) and (b) on "
        f"{cores_text(cores['references'])}, the benchmark's driver, checker and page pollers "
        f"on {driver}",
        f"- kernel {m['kernel']}, {fmt(m['memory_gib'])} GiB memory, Python {m['python']}",
        f"- disk under test (df: source, type, size, free): `{' '.join(m['disk'].split())}`, "
        "rotational "
        f"{m['rotational']}; vm.dirty_ratio {m['dirty_ratio']}, dirty_background_ratio "
        f"{m['dirty_background_ratio']}",
        f"- net.core.rmem_max {m['rmem_max']:,} B, rmem_default {m['rmem_default']:,} B; the "
        "server and the reference receivers ask for a 64 MiB receive buffer with "
        "SO_RCVBUFFORCE (granted past rmem_max only with CAP_NET_ADMIN, else capped at "
        "rmem_max)",
        "",
    ]


def server_rows(results: dict, names: list[str]) -> list[Row]:
    """Burst, sustained and CPU figures, a column per layout."""
    rows = []
    by_name = dict(layouts(results))
    for kind in ("burst", "sustained"):
        for size in EVENT_SIZES:
            rows.append((f"{kind} zero-loss rate, {size_name(size)}",
                         *(figure_cell(by_name[n].get(f"{kind}_{size}")) for n in names)))
    for size in EVENT_SIZES:
        cells = []
        for n in names:
            figure = by_name[n].get(f"sustained_{size}") or {}
            best, same = figure.get("best"), figure.get("a_same_rate")
            cells.append(f"{fmt(best['cpu_s_per_gb'], 2)} s/GB at {fmt(best['offered_mb_s'])} "
                         f"MB/s; (a) {fmt(same['cpu_s_per_gb'], 2)} s/GB "
                         f"{same_rate(same, best['offered_mb_s'])}: "
                         f"{fmt(ratio(best['cpu_s_per_gb'], same['cpu_s_per_gb']), 2)}x"
                         if best and same else "-")
        rows.append((f"CPU per GB stored, {size_name(size)}, sustained", *cells))
    for size in EVENT_SIZES:
        cells = []
        for n in names:
            series = rss_series((by_name[n].get(f"sustained_{size}") or {}).get("best"))
            cells.append(f"{fmt(series['min'], 0)}-{fmt(series['max'], 0)} MiB (in flight at "
                         f"most {fmt(series['in_flight_max'], 0)} MiB)" if series else "-")
        rows.append((f"RSS over the figure's run, {size_name(size)}", *cells))
    return rows


def reference_rows(results: dict) -> list[Row]:
    rows = []
    a, b_burst = results.get("a_burst"), results.get("b_burst")
    if a:
        rows.append(("(a) bare receiver, bursts", figure_cell(a), ""))
    if b_burst:
        same = b_burst.get("a_same_rate")
        best = b_burst.get("best")
        cpu = (f"{fmt(best['cpu_s_per_gb'], 2)} s/GB; (a) {fmt(same['cpu_s_per_gb'], 2)} s/GB "
               f"{same_rate(same, best['offered_mb_s'])}" if best and same else "")
        rows.append(("(b) bare recorder, bursts (buffered writes)", figure_cell(b_burst), cpu))
    for mode, figure in (results.get("b_sustained") or {}).items():
        best = figure.get("best")
        disk = results.get("disk_direct" if mode == "direct" else "disk") or {}
        rows.append((f"(b) bare recorder, sustained, {mode} writes", figure_cell(figure),
                     (f"{fmt(best['cpu_s_per_gb'], 2)} s/GB; " if best else "") +
                     f"{fmt(ratio(figure['mb_s'], disk.get('mb_s')), 2)} of the disk's "
                     f"{'(c' + chr(39) + ')' if mode == 'direct' else '(c)'}"))
    for key, name in (("disk", "(c) disk, buffered writes and fsync"),
                      ("disk_direct", "(c') disk, direct writes and fsync")):
        disk = results.get(key)
        if disk:
            refused = "" if disk.get("direct", key == "disk") == (key == "disk_direct") else \
                ", the file system refused O_DIRECT: buffered"
            capped = ", stopped early to leave free space" if disk.get("capped") else ""
            block = "32 MiB" if key == "disk_direct" else "8 MiB"
            rows.append((name, f"{fmt(disk['mb_s'])} MB/s",
                         f"{fmt(disk['bytes'] / 1e9)} GB in {fmt(disk['seconds'])} s{capped}; "
                         f"slowest {block} write {fmt(disk['slowest_write'], 2)} s{refused}"))
    return rows


def comparison_rows(results: dict) -> list[Row]:
    rows = []
    monitoring = results.get("monitoring")
    if monitoring:
        polled, off = monitoring["polled"], monitoring.get("off")
        pollers = polled.get("pollers") or {}
        statuses = "; ".join(f"{path} {', '.join(f'{n} x {code}' for code, n in by.items())}"
                             for path, by in (pollers.get("statuses") or {}).items())
        rows.append(("8 KiB sustained, monitoring on and the page polling "
                     f"({pollers.get('clients', '-')} clients, every "
                     f"{fmt(pollers.get('period_s'), 0)} s)", figure_cell(polled),
                     f"monitoring off: {figure_cell(off)}" if off else
                     "monitoring off: this server has no switch for it",
                     fmt(ratio(polled["mb_s"], off["mb_s"]) if off else None, 3)))
        rows.append(("  the pollers' requests", f"{pollers.get('requests', 0):,}, p50 "
                     f"{fmt(pollers.get('p50_ms'), 2)} ms, p99 {fmt(pollers.get('p99_ms'), 2)} ms",
                     statuses or "-", ""))
    durability = results.get("durability")
    if durability:
        rows.append(("8 KiB sustained, durability periodic (the default server's figure)",
                     figure_cell(durability["periodic"]),
                     f"never: {figure_cell(durability['never'])}",
                     fmt(durability.get("ratio"), 3)))
    return rows


def method_lines(results: dict) -> list[str]:
    shortened = results.get("shortened") or []
    short = (f" {len(shortened)} runs were shortened to the free disk (the shortest to "
             f"{fmt(min(s['seconds'] for s in shortened), 0)} s), each as it was made: a run "
             "writes its whole stream before it is checked and deleted." if shortened else
             " No run had to be shortened to the free disk.")
    a = results.get("a_burst") or {}
    return [
        "How the figures were found: each is the highest rate a run of the subject took with "
        "nothing lost, searched between the highest clean and the lowest lossy rate until the "
        "lowest lossy rate lies within 5 % above it (or the search's runs ran out; the bracket "
        "is shown): after a lossy run, the next is just below what it stored intact; between a "
        "clean and a lossy rate, halfway or just above what the lossy run stored, whichever is "
        "lower. Bursts: 3 s runs, the first as fast as the sender can. Sustained: 60 s runs, "
        "the first at the subject's own burst figure; a loss in a burst bounds the sustained "
        "figure from above too (a run lossy in its first 3 s is lossy for 60 s), a clean burst "
        "says nothing of it." + short + (
            f" The run keeps within {results['budget_minutes']} minutes: a sustained search "
            "gets four runs, or when time runs short its share of the time left (two at least)."
            if results.get("budget_minutes") else ""),
        "",
        "'bound' names what held a figure down: 'sender' where the run was as fast as the "
        "board sender could send (the subject's limit lies higher, '>='); otherwise what fell "
        "behind in the lowest lossy run: 'disk' where the data waiting to be written reached its "
        "bound (the server's bytes in flight, (b)'s buffer) at about the disk's own rate, "
        "'CPU (writing)' where it did so well below that rate, 'CPU (receiving)' where the "
        "receive socket overflowed while that buffer still had room. The sender's top rate in "
        f"this run: {fmt(a.get('sender_top_mb_s'))} MB/s as (a) measured it, "
        f"{fmt(sender_top(results))} MB/s in its fastest run" + (
            f", a bare segmentation-offload sendmmsg loop on the same core "
            f"{fmt(results['sender']['bare_mb_s'])} MB/s." if results.get("sender") else "."),
        "",
        "MB = 10^6 bytes of events (datagram headers not counted); CPU = user + system time of "
        "the whole process (server: from /proc while streaming and until everything in flight "
        "was stored). The references take the stream as it comes, in 1500-byte datagrams "
        "whatever the event size, so their figures stand against both event sizes.",
        "",
    ]


def figures_section(results: dict) -> list[str]:
    names = [n for n, _ in layouts(results)]
    by_name = dict(layouts(results))
    lines = ["## Recording: the server next to the references", ""]
    if names:
        lines += table(("figure", *(f"server on {n} ({cores_text(by_name[n]['cpus'])})"
                                    for n in names)), server_rows(results, names)) + [""]
    lines += table(("reference (same run)", "figure", "detail"), reference_rows(results)) + [""]
    comparisons = comparison_rows(results)
    if comparisons:
        lines += ["Same server, one setting changed (widest layout):", ""]
        lines += table(("figure", "as set", "against", "ratio"), comparisons) + [""]
        events = ((((results.get("monitoring") or {}).get("polled") or {}).get("pollers") or {})
                  .get("statuses") or {}).get("/monitor/event", {})
        if events and "200" not in events:
            lines += ["The benchmark's events are sequence-stamped patterns, not a board family's "
                      "events: live monitoring samples them and tries to parse them, finds no "
                      "event it can parse, and GET /monitor/event answers 404 (a route this "
                      "server lacks answers 404 too).", ""]
    return lines + method_lines(results)


def round_trip_section(results: dict) -> list[str]:
    rt = results.get("round_trip")
    if not rt:
        return []
    rows = [(condition, r["count"], r["failed"], fmt(r["p50_ms"], 2), fmt(r["p99_ms"], 2),
             fmt(r["max_ms"], 2))
            for condition, r in (
                ("idle", rt["idle"]),
                (f"while recording 8 KiB events at {fmt(rt['streaming_mb_s'])} MB/s",
                 rt["streaming"]))]
    return [f"## Register read over HTTP (GET /board/raw, one read per request, server on "
            f"{rt.get('layout', '-')})", ""] + \
        table(("condition", "answered", "timed out", "p50 ms", "p99 ms", "max ms"), rows) + [
        "", f"The recording during the reads stored every event intact: "
        f"{'yes' if rt['streaming_run_clean'] else 'no'}.", ""]


def memory_section(results: dict) -> list[str]:
    rows = []
    for run in clean_sustained_runs(results):
        series = rss_series(run)
        rows.append((f"{run['layout']}, {size_name(run['event_bytes'])} {run['kind']} at "
                     f"{fmt(run['offered_mb_s'])} MB/s for {fmt(run['seconds'], 0)} s",
                     f"{fmt(series['first'], 0)} / {fmt(series['min'], 0)} / "
                     f"{fmt(series['max'], 0)} / {fmt(series['last'], 0)}",
                     fmt(series["in_flight_max"], 0),
                     "{}-{}".format(*series["threads"]), "{}-{}".format(*series["fds"]),
                     series["samples"]))
    idle = "; ".join(f"{n}: RSS {fmt(f['idle']['rss_mib'], 0)} MiB, {f['idle']['threads']} "
                     f"threads, {f['idle']['fds']} fds" for n, f in layouts(results))
    lines = ["## Memory, threads and descriptors of the server", "",
             f"Idle after start: {idle}. Sampled every second over every clean sustained run "
             f"(RSS after {WARM_UP_SECONDS} s):", ""] + \
        table(("run", "RSS MiB first / min / max / last", "in flight at most MiB", "threads",
               "fds", "samples"), rows) + [""]
    overload = results.get("overload")
    if overload:
        run = overload["run"]
        c = run["counters"]
        dropped = {k: v for k, v in c.items() if v and k != "events_cut" and (
            k.startswith(("bytes_", "events_", "datagrams_")) or k == "stream_gaps")}
        lines += [
            f"Overload: the sender as fast as it can ({fmt(run['offered_mb_s'])} MB/s offered) "
            f"for {fmt(run['seconds'])} s while recording 8 KiB events on "
            f"{overload.get('layout', '-')}: RSS {fmt(overload['before']['rss_mib'], 0)} MiB "
            f"before, peak {fmt(overload['peak_rss_mib'], 0)} MiB, "
            f"{fmt(overload['after']['rss_mib'], 0)} MiB 3 s after everything in flight was "
            f"stored; {run['check']['intact']:,} of {run['sent_events']:,} events stored intact, "
            f"{run['check']['corrupted']} corrupted, drops counted by the server: "
            f"{dropped or 'none'}.", ""]
    return lines


def asked(run: dict) -> str:
    """The rate the sender was asked for: 'top' for as fast as it can."""
    return fmt(run["asked_mb_s"]) if run.get("asked_mb_s") else "top"


def runs_section(results: dict) -> list[str]:
    rows = []
    for run in results.get("server_runs", []):
        c, check = run["counters"], run["check"]
        rows.append((run["layout"], run["kind"], run["event_bytes"], asked(run),
                     fmt(run["offered_mb_s"]), fmt(run["stored_mb_s"]), fmt(run["seconds"]),
                     f"{check['intact']:,}/{run['sent_events']:,}", check["corrupted"],
                     check["duplicated"], c["datagrams_by_kernel"], c["bytes_overload"],
                     c["stream_gaps"], run.get("held_in_flight", 0),
                     fmt(run["cpu_s_per_gb"], 2),
                     f"{run['veskacq']['sampled']}/{run['veskacq']['mismatches']}",
                     "yes" if run["clean"] else f"no ({run.get('loss_cause', '-')})"))
    references = [("(a) burst", (results.get("a_burst") or {}).get("runs", []))]
    b_burst = results.get("b_burst") or {}
    references += [("(b) burst", b_burst.get("runs", [])),
                   ("(a) at (b)'s burst rate", [b_burst["a_same_rate"]]
                    if b_burst.get("a_same_rate") else [])]
    references += [(f"(b) sustained, {mode}", figure["runs"])
                   for mode, figure in (results.get("b_sustained") or {}).items()]
    for name, figures in layouts(results):
        references += [(f"(a) at the server's sustained {size_name(size)} rate, {name}",
                        [figures[f"sustained_{size}"]["a_same_rate"]])
                       for size in EVENT_SIZES
                       if (figures.get(f"sustained_{size}") or {}).get("a_same_rate")]
    ref_rows = [(name, run.get("cpus", "-"), asked(run), fmt(run["offered_mb_s"]),
                 fmt(run.get("seconds"), 0), "yes" if run["zero_loss"] else
                 f"no ({run.get('loss_cause', '-')})", run["lost"], run["kernel_drops"],
                 run["buffer_drops"], fmt(run["cpu_s_per_gb"], 2),
                 fmt(run["buffer_peak"] / 2**20, 0))
                for name, runs in references for run in runs]
    return ["## Every run", "",
            "Server runs (each acquisition checked event by event through the reader library, "
            "sampled through veskacq, then deleted; offered is what the sender managed of the "
            "rate asked):", ""] + \
        table(("layout", "kind", "event B", "asked MB/s", "offered MB/s", "stored intact MB/s",
               "s", "intact/sent", "corrupted", "duplicated", "kernel drops (datagrams)",
               "overload drops (bytes)", "stream gaps", "held in flight after (bytes)",
               "CPU s/GB", "veskacq sampled/mismatched", "clean"), rows) + \
        ["", "Reference runs:", ""] + \
        table(("reference", "cores", "asked MB/s", "offered MB/s", "s", "zero loss",
               "datagrams lost", "kernel drops", "buffer drops", "CPU s/GB", "buffer peak MiB"),
              ref_rows) + [""]


def plot(results: dict, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [n for n, _ in layouts(results)] or ["-"]
    figure, all_axes = plt.subplots(1, len(names), figsize=(7 * len(names), 6), dpi=100,
                                    squeeze=False, sharey=True)
    colours = {1024: "tab:blue", 8192: "tab:orange"}
    shapes = {"burst": "o", "sustained": "s", "round-trip": "^", "overload": "D"}
    runs = results.get("server_runs", [])
    top = max([r["offered_mb_s"] for r in runs] + [1.0])
    b_mode, b = best_b(results)
    for axes, name in zip(all_axes[0], names):
        for run in (r for r in runs if r["layout"] == name):
            colour = colours[run["event_bytes"]]
            shape = shapes.get(run["kind"]) or shapes.get(run["kind"].split("-")[0], "s")
            axes.scatter(run["offered_mb_s"], run["stored_mb_s"], marker=shape, s=50,
                         color=colour if run["clean"] else "none", edgecolors=colour)
        axes.plot([0, top * 1.05], [0, top * 1.05], color="grey", linewidth=0.8,
                  label="stored = offered")
        for value, label, style, colour in (
                ((results.get("a_burst") or {}).get("mb_s"), "(a) bare receiver, burst", ":",
                 "black"),
                ((results.get("b_burst") or {}).get("mb_s"), "(b) bare recorder, burst", ":",
                 "tab:red"),
                ((b or {}).get("mb_s"), f"(b) bare recorder, sustained, {b_mode}", "--",
                 "black"),
                ((results.get("disk") or {}).get("mb_s"), "(c) disk write", "-.", "black"),
                ((results.get("disk_direct") or {}).get("mb_s"), "(c') disk, direct write",
                 "-.", "tab:green")):
            if value:
                axes.axhline(value, color=colour, linestyle=style, linewidth=0.8, label=label)
        for size, colour in colours.items():
            axes.scatter([], [], color=colour, label=f"{size_name(size)} events")
        for kind, shape in shapes.items():
            axes.scatter([], [], marker=shape, color="grey", label=f"{kind} run")
        axes.scatter([], [], marker="o", color="none", edgecolors="grey",
                     label="hollow: not every event stored intact")
        axes.set_xlabel("offered rate (MB/s of events)")
        axes.set_title(f"server on {name}")
        axes.set_xlim(left=0)
        axes.set_ylim(bottom=0)
        axes.grid(alpha=0.3)
    all_axes[0][0].set_ylabel("stored intact (MB/s of events)")
    all_axes[0][0].legend(fontsize=8, loc="upper left")
    figure.suptitle("Server recording: stored against offered rate")
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def others_section(directory: Optional[Path]) -> list[str]:
    if directory is None:
        return []
    lines = ["## The other benchmarks", "",
             "As they print themselves, each next to its own same-run reference.", ""]
    for path in sorted(directory.glob("*.txt")):
        lines += [f"### {path.stem}", "", "```text", path.read_text().rstrip(), "```", ""]
    return lines


def write_report(results: dict, others: Optional[Path], out: Path, date: str) -> None:
    png = out.with_suffix(".png")
    plot(results, png)
    quick = results["quick"]
    finished = "durability" in results
    lines = [
        f"# Benchmarks, {date}",
        "",
        "Written by `bash scripts/bench.sh`"
        + (" **--quick**: short runs that validate the harness; the figures mean little."
           if quick else ".")
        + f" The recording benchmark took {fmt(results['seconds'] / 60)} minutes"
        + ("." if finished else ", and was cut short: what follows is what it measured."),
        "",
        "## Aims",
        "",
    ]
    lines += table(("aim", "figure", "reference", "ratio", ""), aims(results)) + [""]
    lines += machine_section(results)
    lines += figures_section(results)
    lines += [f"![Stored against offered rate]({png.name})", ""]
    lines += round_trip_section(results)
    lines += memory_section(results)
    lines += runs_section(results)
    lines += others_section(others)
    out.write_text("\n".join(lines))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", required=True)
    parser.add_argument("--others", help="directory of the other benchmarks' NAME.txt outputs")
    parser.add_argument("--out", required=True, help="the report, e.g. bench/results/D.md")
    parser.add_argument("--date", required=True)
    args = parser.parse_args()
    results = json.loads(Path(args.json).read_text())
    write_report(results, Path(args.others) if args.others else None, Path(args.out), args.date)
    print(f"report: {args.out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
