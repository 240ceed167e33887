"""The dated benchmark report: the recording benchmark's figures (recording_bench.py's JSON),
each next to its same-run reference with the ratio and the issue's aims marked met or not,
the machine, a plot of stored against offered rate, and the other benchmarks' output as they
printed it.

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


def fmt(value: Optional[float], digits: int = 1) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "-"
    return f"{value:,.{digits}f}"


def ratio(value: Optional[float], reference: Optional[float]) -> Optional[float]:
    if not value or not reference:
        return None
    return value / reference


def at_least(best: Optional[dict]) -> str:
    """'>= ' for a figure from a clean run at the sender's top rate: the receiver took all the
    sender could offer, so its own limit lies higher."""
    return ">= " if best and not best.get("asked_mb_s") else ""


def burst_aim_met(figure: dict, a: dict) -> Optional[bool]:
    """Whether a burst figure reaches 90 % of (a)'s; None where this run cannot tell. A figure
    at the sender's top rate is a lower bound: a ratio below the aim decides nothing when the
    subject's figure is one, a ratio above it nothing when (a)'s is."""
    if not a["mb_s"]:
        return None
    if not figure["mb_s"]:
        return False
    if figure["mb_s"] / a["mb_s"] >= 0.9:
        return None if at_least(a.get("best")) else True
    return None if at_least(figure.get("best")) else False


def same_rate(same: dict, rate: float) -> str:
    """Where (a) ran for a CPU comparison: at the subject's rate, unless the sender fell short."""
    if same["offered_mb_s"] >= rate * 0.98:
        return "at the same rate"
    return f"at {fmt(same['offered_mb_s'])} MB/s, the sender falling short of the same rate"


def met(ok: Optional[bool]) -> str:
    return "-" if ok is None else ("**met**" if ok else "**not met**")


def size_name(size: int) -> str:
    return f"{size // 1024} KiB"


def rss_series(run: Optional[dict]) -> Optional[dict[str, float]]:
    """Start, min, max, end and spread of a run's RSS samples after the warm-up."""
    samples = (run or {}).get("observed") or []
    warm = [s for s in samples if s["t"] >= min(WARM_UP_SECONDS, run["seconds"] / 4)] or samples
    if not warm:
        return None
    rss = [s["rss_mib"] for s in warm]
    return {"first": rss[0], "min": min(rss), "max": max(rss), "last": rss[-1],
            "spread": max(rss) - min(rss),
            "threads": (min(s["threads"] for s in samples), max(s["threads"] for s in samples)),
            "fds": (min(s["fds"] for s in samples), max(s["fds"] for s in samples)),
            "samples": len(samples)}


def sustained_run(results: dict, size: int) -> Optional[dict]:
    """The run whose memory the report shows: the figure's run, else the first one tried."""
    figure = results.get(f"sustained_{size}", {})
    return figure.get("best") or (figure.get("runs") or [None])[0]


def recorder_burst(results: dict) -> Optional[dict[str, Any]]:
    """(b) measured in bursts as (a) was: its figure, ratio to (a), CPU per GB at that figure
    and ratio to (a) at the same rate (None where the run had none, or before it measured
    them)."""
    figure = results.get("b_burst")
    if figure is None:
        return None
    best, same = figure.get("best"), figure.get("a_same_rate")
    cpu = best["cpu_s_per_gb"] if best else None
    return {"mb_s": figure["mb_s"], "text": f"{at_least(best)}{fmt(figure['mb_s'])} MB/s"
            if best else "lost data in every run",
            "ratio": ratio(figure["mb_s"], results["a_burst"]["mb_s"]),
            "met": burst_aim_met(figure, results["a_burst"]),
            "cpu": cpu, "at_mb_s": best["offered_mb_s"] if best else None,
            "a_cpu": same["cpu_s_per_gb"] if same else None,
            "cpu_ratio": ratio(cpu, same["cpu_s_per_gb"]) if same else None,
            "a_at": same_rate(same, best["offered_mb_s"]) if same else None}


def recorder_cells(results: dict) -> tuple[str, str]:
    """The aims table's cells for (b) against the burst aim and against the CPU aim."""
    b = recorder_burst(results)
    if b is None:
        return "-", "-"
    burst = f"(b) {b['text']}" + (f" = {fmt(b['ratio'], 2)} of (a)" if b["ratio"] else "")
    if b["cpu"] is None:
        return burst, "-"
    cpu = f"(b) {fmt(b['cpu'], 2)} s/GB at {fmt(b['at_mb_s'])} MB/s" + (
        f" = {fmt(b['cpu_ratio'], 2)}x (a) {b['a_at']}" if b["cpu_ratio"] else "")
    return burst, cpu


def recorder_verdict(results: dict) -> list[str]:
    """One sentence: whether (b) itself meets the burst and CPU aims in this run."""
    b = recorder_burst(results)
    if b is None:
        return []
    verdicts = []
    if b["cpu"] is None:
        verdicts.append((False, "the burst aim (it lost data in every burst)"))
    elif b["ratio"] is not None:
        verdicts.append((b["met"], f"the burst aim ({b['text']} = {fmt(b['ratio'], 2)} of "
                         "(a))"))
    if b["cpu_ratio"] is not None:
        verdicts.append((b["cpu_ratio"] <= 1.5, f"the CPU aim ({fmt(b['cpu'], 2)} s/GB = "
                         f"{fmt(b['cpu_ratio'], 2)}x (a) {b['a_at']})"))
    if not verdicts:
        return []
    clauses = [f"leaves {what} undecided, the sender being the limit" if ok is None else
               f"{'meets' if ok else 'does not meet'} {what}" for ok, what in verdicts]
    mixed = {ok for ok, _ in verdicts} == {True, False}
    missed = "" if False not in {ok for ok, _ in verdicts} else (
        ": an aim it misses is out of reach here even of a program that only stores the data")
    joint = " but " if mixed else (", and " if None in {ok for ok, _ in verdicts} else " and ")
    return ["The bare recorder (b), which stores the data and does nothing else, "
            f"{joint.join(clauses)}{missed}.", ""]


def durability_row(figure: dict) -> tuple[str, str, str, str, str, str]:
    """Sustained zero-loss rate with the default durability policy next to `never`."""
    periodic, never = figure["periodic"]["mb_s"], figure["never"]["mb_s"]
    r = ratio(periodic, never)
    return ("sustained zero-loss, 8 KiB events, durability periodic (default) >= 90 % of never",
            f"{fmt(periodic)} MB/s", f"{fmt(never)} MB/s" if never else "never lost data in "
            "every run", fmt(r, 3), met((r or 0) >= 0.9) if never else "-", "-")


def aims(results: dict) -> list[tuple[str, str, str, str, str, str]]:
    """(aim, figure, reference, ratio, met, (b) against the same aim) rows."""
    rows = []
    b_burst, b_cpu = recorder_cells(results)
    a = results["a_burst"]["mb_s"]
    b = results["b_sustained"]["mb_s"]
    for size in EVENT_SIZES:
        s = results[f"sustained_{size}"]["mb_s"]
        r = ratio(s, b)
        rows.append((f"sustained zero-loss, {size_name(size)} events >= 90 % of (b)",
                     f"{fmt(s)} MB/s", f"{fmt(b)} MB/s" if b else "(b) lost data in every run",
                     fmt(r, 3), met((r or 0) >= 0.9) if b else "-", "-"))
    if "durability" in results:
        rows.append(durability_row(results["durability"]))
    for size in EVENT_SIZES:
        s = results[f"burst_{size}"]["mb_s"]
        r = ratio(s, a)
        rows.append((f"burst zero-loss, {size_name(size)} events >= 90 % of (a)",
                     f"{at_least(results[f'burst_{size}'].get('best'))}{fmt(s)} MB/s",
                     f"{at_least(results['a_burst'].get('best'))}{fmt(a)} MB/s"
                     if a else "(a) lost data in every run",
                     fmt(r, 3), met(burst_aim_met(results[f"burst_{size}"],
                                                  results["a_burst"])), b_burst))
    for size in EVENT_SIZES:
        figure = results[f"sustained_{size}"]
        best, same = figure.get("best"), figure.get("a_same_rate")
        if best and same:
            r = ratio(best["cpu_s_per_gb"], same["cpu_s_per_gb"])
            rows.append((f"server CPU per GB, {size_name(size)} events <= 1.5x (a) at the same "
                         "rate", f"{fmt(best['cpu_s_per_gb'], 2)} s/GB",
                         f"{fmt(same['cpu_s_per_gb'], 2)} s/GB", fmt(r, 3),
                         met(r is not None and r <= 1.5), b_cpu))
        else:
            rows.append((f"server CPU per GB, {size_name(size)} events <= 1.5x (a)",
                         "no clean sustained run", "-", "-", met(False), b_cpu))
    for size in EVENT_SIZES:
        series = rss_series(sustained_run(results, size))
        if series:
            rows.append((f"RSS flat over the sustained run, {size_name(size)} events (spread "
                         f"after {WARM_UP_SECONDS} s <= {RSS_TOLERANCE_MIB} MiB)",
                         f"{fmt(series['min'], 0)}-{fmt(series['max'], 0)} MiB",
                         f"spread {fmt(series['spread'], 0)} MiB", "-",
                         met(series["spread"] <= RSS_TOLERANCE_MIB), "-"))
    overload = results["overload"]
    before, after = overload["before"]["rss_mib"], overload["after"]["rss_mib"]
    rows.append((f"RSS back to idle after an overload burst (<= idle + {RSS_TOLERANCE_MIB} MiB)",
                 f"{fmt(after, 0)} MiB after (peak {fmt(overload['peak_rss_mib'], 0)})",
                 f"{fmt(before, 0)} MiB before", fmt(ratio(after, before), 2),
                 met(after <= before + RSS_TOLERANCE_MIB), "-"))
    return rows


def table(header: tuple[str, ...], rows: list[tuple]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return lines


def machine_section(m: dict) -> list[str]:
    return [
        "## Machine",
        "",
        f"- CPU: {m['cpu']}, {m['cores']} cores; the sender on core 0, the server and the "
        "references on core 1",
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


def figures_section(results: dict) -> list[str]:
    a, b, disk = results["a_burst"], results["b_sustained"], results["disk"]
    b_burst = recorder_burst(results)
    rows = []
    for size in EVENT_SIZES:
        burst = results[f"burst_{size}"]["mb_s"]
        rows.append((f"burst zero-loss rate, {size_name(size)}",
                     f"{at_least(results[f'burst_{size}'].get('best'))}{fmt(burst)} MB/s",
                     f"(a) {at_least(a.get('best'))}{fmt(a['mb_s'])} MB/s",
                     fmt(ratio(burst, a["mb_s"]), 2)))
        if b_burst:
            rows.append(("", "", f"(b) {b_burst['text']}",
                         fmt(ratio(burst, b_burst["mb_s"]), 2)))
    for size in EVENT_SIZES:
        s = results[f"sustained_{size}"]["mb_s"]
        rows.append((f"sustained zero-loss rate, {size_name(size)}", f"{fmt(s)} MB/s",
                     f"(b) {fmt(b['mb_s'])} MB/s", fmt(ratio(s, b["mb_s"]), 2)))
    b_best = next((r for r in b["runs"] if r["zero_loss"] and r["offered_mb_s"] >= b["mb_s"]
                   * 0.999), None)
    for size in EVENT_SIZES:
        best = results[f"sustained_{size}"].get("best")
        same = results[f"sustained_{size}"].get("a_same_rate")
        if not best:
            continue
        rows.append((f"server CPU per GB stored, {size_name(size)} at {fmt(best['offered_mb_s'])} "
                     "MB/s", f"{fmt(best['cpu_s_per_gb'], 2)} s/GB",
                     f"(a) {fmt(same['cpu_s_per_gb'], 2)} s/GB "
                     f"{same_rate(same, best['offered_mb_s'])}",
                     fmt(ratio(best["cpu_s_per_gb"], same["cpu_s_per_gb"]), 2)))
        if b_best:
            rows.append(("", "", f"(b) {fmt(b_best['cpu_s_per_gb'], 2)} s/GB at "
                         f"{fmt(b_best['offered_mb_s'])} MB/s",
                         fmt(ratio(best["cpu_s_per_gb"], b_best["cpu_s_per_gb"]), 2)))
    # A run from before (b) was measured in bursts shows its rows empty.
    b_burst = b_burst or {"text": "-", "ratio": None, "cpu": None, "at_mb_s": None,
                          "a_cpu": None, "cpu_ratio": None}
    rows.append(("(b) burst zero-loss rate", b_burst["text"],
                 f"(a) {at_least(a.get('best'))}{fmt(a['mb_s'])} MB/s",
                 fmt(b_burst["ratio"], 2)))
    rows.append(("(b) CPU per GB stored, bursts" + (
                     f" at {fmt(b_burst['at_mb_s'])} MB/s" if b_burst["at_mb_s"] else ""),
                 f"{fmt(b_burst['cpu'], 2)} s/GB" if b_burst["cpu"] else "-",
                 f"(a) {fmt(b_burst['a_cpu'], 2)} s/GB {b_burst['a_at']}"
                 if b_burst["a_cpu"] else "-",
                 fmt(b_burst["cpu_ratio"], 2)))
    rows.append(("(b) sustained zero-loss rate", f"{fmt(b['mb_s'])} MB/s",
                 f"(c) disk {fmt(disk['mb_s'])} MB/s", fmt(ratio(b["mb_s"], disk["mb_s"]), 2)))
    sender = (" (the sender's top rate: the receiver took all it could send, so (a) is at "
              "least this)") if a.get("sender_limited") else ""
    capped = " (stopped early to leave free space)" if disk.get("capped") else ""
    return ["## Recording: the server next to the references", ""] + \
        table(("figure", "server", "reference (same run)", "ratio"), rows) + [
        "",
        f"(c) the disk: {fmt(disk['mb_s'])} MB/s sustained ({fmt(disk['bytes'] / 1e9)} GB "
        f"appended{capped} in {fmt(disk['seconds'])} s with the closing fsync; slowest single "
        f"8 MiB write {fmt(disk['slowest_write'], 2)} s).",
        f"(a) burst figure{sender}; the sender's top rate in this run "
        f"{fmt(a['sender_top_mb_s'])} MB/s.",
        "Sustained figures: the highest clean rate of at most four 60 s runs, the first at the "
        "subject's own burst figure, then a tenth lower each time until one is clean, then "
        "halfway between the highest clean and the lowest unclean rate.",
        "(b) burst figure: bursts as long as (a)'s, searched the same way. The references take "
        "the stream as it comes, in 1500-byte datagrams whatever the event size, so their "
        "figures stand against both event sizes.",
        "'>=': the figure's run was at the sender's top rate with nothing lost, so the limit "
        "lies higher; the sender's top rate varies from run to run with what else the machine "
        "does. "
        "MB = 10^6 bytes of events (datagram headers not counted); CPU = user + system time of "
        "the whole process (server: from /proc while streaming and until everything in flight "
        "was stored).",
        "",
    ]


def round_trip_section(results: dict) -> list[str]:
    rt = results["round_trip"]
    rows = [(condition, r["count"], r["failed"], fmt(r["p50_ms"], 2), fmt(r["p99_ms"], 2),
             fmt(r["max_ms"], 2))
            for condition, r in (
                ("idle", rt["idle"]),
                (f"while recording 8 KiB events at {fmt(rt['streaming_mb_s'])} MB/s",
                 rt["streaming"]))]
    return ["## Register read over HTTP (GET /board/raw, one read per request)", ""] + \
        table(("condition", "answered", "timed out", "p50 ms", "p99 ms", "max ms"), rows) + [
        "", f"The recording during the reads stored every event intact: "
        f"{'yes' if rt['streaming_run_clean'] else 'no'}.", ""]


def memory_section(results: dict) -> list[str]:
    rows = []
    idle = results["idle"]
    for size in EVENT_SIZES:
        run = sustained_run(results, size)
        series = rss_series(run)
        if not series:
            continue
        rows.append((f"{size_name(size)} at {fmt(run['offered_mb_s'])} MB/s "
                     f"({'clean' if run['clean'] else 'not clean'})",
                     f"{fmt(series['first'], 0)} / {fmt(series['min'], 0)} / "
                     f"{fmt(series['max'], 0)} / {fmt(series['last'], 0)}",
                     "{}-{}".format(*series["threads"]), "{}-{}".format(*series["fds"]),
                     series["samples"]))
    overload = results["overload"]
    run = overload["run"]
    c = run["counters"]
    dropped = {k: v for k, v in c.items() if v and k != "events_cut" and (
        k.startswith(("bytes_", "events_", "datagrams_")) or k == "stream_gaps")}
    return ["## Memory, threads and descriptors of the server", "",
            f"Idle after configuration: RSS {fmt(idle['rss_mib'], 0)} MiB, {idle['threads']} "
            f"threads, {idle['fds']} fds. Sampled every second over the sustained runs (RSS "
            f"after {WARM_UP_SECONDS} s):", ""] + \
        table(("run", "RSS MiB first / min / max / last", "threads", "fds", "samples"), rows) + [
        "",
        f"Overload: the sender as fast as it can ({fmt(run['offered_mb_s'])} MB/s offered) for "
        f"{fmt(run['seconds'])} s while recording 8 KiB events: RSS "
        f"{fmt(overload['before']['rss_mib'], 0)} MiB before, peak "
        f"{fmt(overload['peak_rss_mib'], 0)} MiB, {fmt(overload['after']['rss_mib'], 0)} MiB "
        f"3 s after everything in flight was stored; {run['check']['intact']:,} of "
        f"{run['sent_events']:,} events stored intact, {run['check']['corrupted']} corrupted, "
        f"drops counted by the server: {dropped or 'none'}.",
        "",
    ]


def asked(run: dict) -> str:
    """The rate the sender was asked for: 'top' for as fast as it can."""
    return fmt(run["asked_mb_s"]) if run.get("asked_mb_s") else "top"


def runs_section(results: dict) -> list[str]:
    rows = []
    for run in results["server_runs"]:
        c, check = run["counters"], run["check"]
        rows.append((run["kind"], run["event_bytes"], asked(run), fmt(run["offered_mb_s"]),
                     fmt(run["stored_mb_s"]), fmt(run["seconds"]),
                     f"{check['intact']:,}/{run['sent_events']:,}", check["corrupted"],
                     check["duplicated"], c["datagrams_by_kernel"], c["bytes_overload"],
                     c["stream_gaps"], run.get("held_in_flight", 0), fmt(run["cpu_s_per_gb"], 2),
                     f"{run['veskacq']['sampled']}/{run['veskacq']['mismatches']}",
                     "yes" if run["clean"] else "no"))
    ref_rows = []
    b_burst = results.get("b_burst") or {}
    references = [("(a) burst", results["a_burst"]["runs"]),
                  ("(b) burst", b_burst.get("runs", [])),
                  ("(a) at (b)'s burst rate", [b_burst["a_same_rate"]]
                   if b_burst.get("a_same_rate") else []),
                  ("(b) sustained", results["b_sustained"]["runs"])]
    for name, runs in references:
        for run in runs:
            ref_rows.append((name, asked(run), fmt(run["offered_mb_s"]),
                             "yes" if run["zero_loss"] else "no",
                             run["lost"], run["kernel_drops"], run["buffer_drops"],
                             fmt(run["cpu_s_per_gb"], 2), fmt(run["buffer_peak"] / 2**20, 0)))
    return ["## Every run", "",
            "Server runs (each acquisition checked event by event through the reader library, "
            "sampled through veskacq, then deleted; offered is what the sender managed of the "
            "rate asked):", ""] + \
        table(("kind", "event B", "asked MB/s", "offered MB/s", "stored intact MB/s", "s",
               "intact/sent", "corrupted", "duplicated", "kernel drops (datagrams)",
               "overload drops (bytes)", "stream gaps", "held in flight after (bytes)", "CPU s/GB",
               "veskacq sampled/mismatched", "clean"), rows) + \
        ["", "Reference runs:", ""] + \
        table(("reference", "asked MB/s", "offered MB/s", "zero loss", "datagrams lost",
               "kernel drops", "buffer drops", "CPU s/GB", "buffer peak MiB"), ref_rows) + [""]


def plot(results: dict, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(9, 6), dpi=110)
    colours = {1024: "tab:blue", 8192: "tab:orange"}
    shapes = {"burst": "o", "sustained": "s", "round-trip": "^", "overload": "D"}
    top = 0.0
    for run in results["server_runs"]:
        colour = colours[run["event_bytes"]]
        axes.scatter(run["offered_mb_s"], run["stored_mb_s"], marker=shapes[run["kind"]],
                     s=50, color=colour if run["clean"] else "none", edgecolors=colour)
        top = max(top, run["offered_mb_s"])
    axes.plot([0, top * 1.05], [0, top * 1.05], color="grey", linewidth=0.8,
              label="stored = offered")
    # Bursts dotted, (b)'s burst in red to tell it from (a)'s.
    for value, label, style, colour in (
            (results["a_burst"]["mb_s"], "(a) bare receiver, burst", ":", "black"),
            ((results.get("b_burst") or {}).get("mb_s"), "(b) bare recorder, burst", ":",
             "tab:red"),
            (results["b_sustained"]["mb_s"], "(b) bare recorder, sustained", "--", "black"),
            (results["disk"]["mb_s"], "(c) disk write", "-.", "black")):
        if value:
            axes.axhline(value, color=colour, linestyle=style, linewidth=0.8, label=label)
    for size, colour in colours.items():
        axes.scatter([], [], color=colour, label=f"{size_name(size)} events")
    for kind, shape in shapes.items():
        axes.scatter([], [], marker=shape, color="grey", label=f"{kind} run")
    axes.scatter([], [], marker="o", color="none", edgecolors="grey",
                 label="hollow: not every event stored intact")
    axes.set_xlabel("offered rate (MB/s of events)")
    axes.set_ylabel("stored intact (MB/s of events)")
    axes.set_title("Server recording: stored against offered rate")
    axes.set_xlim(left=0)
    axes.set_ylim(bottom=0)
    axes.grid(alpha=0.3)
    axes.legend(fontsize=8, loc="upper left")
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
    lines = [
        f"# Benchmarks, {date}",
        "",
        "Written by `bash scripts/bench.sh`"
        + (" **--quick**: short runs that validate the harness; the figures mean little."
           if quick else ".")
        + f" The recording benchmark took {fmt(results['seconds'] / 60)} minutes.",
        "",
        "## Aims",
        "",
    ]
    lines += table(("aim", "figure", "reference", "ratio", "",
                    "bare recorder (b) against the same aim"), aims(results)) + [""]
    lines += recorder_verdict(results)
    lines += machine_section(results["machine"])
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
