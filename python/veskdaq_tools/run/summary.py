"""The run summary: one JSON document per run, written beside the state file at the stop.

Per board it holds the server, the acquisition, what was stored and every drop by cause over
the run, summed over the periods of the acquisition's record (``record.json``, read through
``GET /acq/show?record=true``), and two conservation checks: the server's (events cut = events
stored + events dropped) and, where the board's own count is known, the board's (events sent =
stored + dropped; events lost inside dropped bytes are only bounded, not counted).
"""

from __future__ import annotations

import os
from typing import Any, Optional

SUMMARY_FORMAT = 1


def flatten_drops(counters: dict) -> dict[str, int]:
    """Every drop counter of a `GET /server/stats`-shaped object, by cause: "stream_gaps",
    "datagrams_by_kernel", "bytes.gap", "events.no_output", ..."""
    result: dict[str, int] = {}
    for key, value in (counters.get("dropped") or {}).items():
        if isinstance(value, dict):
            for cause, count in value.items():
                if isinstance(count, int):
                    result[f"{key}.{cause}"] = count
        elif isinstance(value, int):
            result[key] = value
    return result


def drop_count(counters: dict) -> int:
    """How many times something was dropped: events, gaps and datagrams (bytes are not
    counted here: one run of dropped bytes is one gap)."""
    return sum(count for cause, count in flatten_drops(counters).items()
               if not cause.startswith("bytes."))


def record_totals(record: Optional[dict]) -> dict[str, Any]:
    """The record's periods added up: stored events and bytes, events cut, drops by cause."""
    totals: dict[str, Any] = {"events": 0, "bytes": 0, "events_cut": 0, "drops": {},
                              "periods": [], "chunks": 0}
    for period in (record or {}).get("periods", []):
        counters = period.get("counters") or {}
        stored = counters.get("stored") or {}
        totals["events"] += int(stored.get("events", 0))
        totals["bytes"] += int(stored.get("bytes", 0))
        totals["events_cut"] += int(counters.get("events_cut", 0))
        totals["chunks"] += len(period.get("chunks") or [])
        for cause, count in flatten_drops(counters).items():
            totals["drops"][cause] = totals["drops"].get(cause, 0) + count
        totals["periods"].append({key: period.get(key) for key in ("start", "end", "ended")})
    return totals


def conservation(totals: dict[str, Any], sent: Optional[int]) -> dict[str, Any]:
    """The server's check, and the board's where its count of events sent is known."""
    drops = totals["drops"]
    dropped_events = sum(n for cause, n in drops.items() if cause.startswith("events."))
    dropped_bytes = sum(n for cause, n in drops.items() if cause.startswith("bytes."))
    check: dict[str, Any] = {
        "server": {"events_cut": totals["events_cut"], "stored": totals["events"],
                   "dropped_events": dropped_events,
                   "holds": totals["events_cut"] == totals["events"] + dropped_events},
        "board": None,
    }
    if sent is not None:
        unaccounted = sent - totals["events"] - dropped_events
        check["board"] = {
            "sent": sent, "stored": totals["events"], "dropped_events": dropped_events,
            "dropped_bytes": dropped_bytes, "unaccounted_events": unaccounted,
            # Events lost inside dropped bytes (gaps, oversized garbage) are not counted one by
            # one: the check holds when the dropped bytes can explain what is missing.
            "holds": unaccounted == 0 or (unaccounted > 0 and dropped_bytes > 0),
        }
    return check


def summary_path(state_file: str, acquisition: str) -> str:
    """runs/run000042.json beside runs/state.json."""
    return os.path.join(os.path.dirname(os.path.abspath(state_file)),
                        acquisition.replace("/", "_") + ".json")
