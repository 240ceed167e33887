"""The recording benchmark's rate search: the highest rate a subject (the server, a reference)
takes with zero loss, stated within PRECISION of the lowest rate seen lossy.

`trial(rate)` runs one stream at `rate` bytes/s (0: as fast as the sender can) and returns
(clean, run); a run is a dict with at least "asked_mb_s", "offered_mb_s" (what the sender
managed), "stored_mb_s" (what the subject took intact) and, when it lost data, "loss_cause"
(what fell behind: "disk" when the buffer between receiving and writing filled, "CPU" when the
receive socket overflowed while that buffer had room).

The search keeps the highest clean and the lowest lossy rate and tries, in turn:
- with nothing clean yet: a little below what the lowest lossy run stored intact (a subject that
  falls behind stores about what it can), at least a tenth and at most 0.93 of that rate;
- with both: halfway between them, or if lower, just above what the lossy run stored (or
  PRECISION above the clean rate when the lossy run stored about that much);
- with nothing lossy yet: PRECISION higher, which the sender may not reach: a clean run the
  sender fell short in (or one as fast as it can) ends the search, the sender being the bound.
From the third clean run in a row on, each doubles the step up (twice PRECISION, four times,
...), so that a subject whose lossy runs stored far less than it can take is found in a few
runs too.
It stops when the lowest lossy rate is within PRECISION of the highest clean one, or after
`steps` runs. A run lossy in a short burst is lossy in a long run too, so a sustained search
may start with the lowest lossy burst rate as its upper bound; a clean burst says nothing of a
sustained run.
"""

from __future__ import annotations

from typing import Any, Callable, Optional

MB = 1e6
PRECISION = 0.05
SENDER_SHORT = 0.98  # a run offered less than this share of the rate asked: the sender's limit

Trial = Callable[[float], tuple[bool, dict[str, Any]]]
Run = dict[str, Any]


def sender_bound(run: Run, runs: tuple[Run, ...] = ()) -> bool:
    """Whether a run was as fast as the sender could make it: asked for its top rate, or
    falling short of the rate asked while no other of `runs` was offered more (a sender that
    fell short once but offered more elsewhere was held up, not at its limit)."""
    if not run["asked_mb_s"]:
        return True
    top = max((r["offered_mb_s"] for r in runs), default=0.0)
    return run["offered_mb_s"] < run["asked_mb_s"] * SENDER_SHORT and \
        run["offered_mb_s"] >= top * SENDER_SHORT


def next_rate(best: Optional[Run], lossy: Optional[Run], precision: float,
              climbs: int = 0) -> float:
    """The rate to try next; `climbs` counts the clean runs in a row just made, each past the
    second of which doubles the step up."""
    if best is None:
        high = lossy["offered_mb_s"] * MB
        return min(max(lossy["stored_mb_s"] * MB * 0.95, high * 0.1), high * 0.93)
    low = best["offered_mb_s"] * MB
    step_up = low * (1 + precision * 2 ** max(climbs - 2, 0))
    if lossy is None:
        return step_up
    high = lossy["offered_mb_s"] * MB
    halfway = (low + high) / 2
    stored = lossy["stored_mb_s"] * MB * 1.02
    if stored > step_up:
        return min(halfway, stored)
    if stored > low * 0.9:  # it stored about the clean rate: the limit lies just above
        return min(halfway, step_up)
    return halfway  # it stored well below the clean rate, which says nothing of the limit


def search(trial: Trial, start: float, steps: int, lossy: Optional[Run] = None,
           precision: float = PRECISION) -> dict[str, Any]:
    """Runs at most `steps` trials from `start` (0: the sender's top rate); `lossy` is a run
    already known to be lossy (an upper bound). Returns the figure: "mb_s" (the highest clean
    rate, 0 when none was clean), "best", "runs", "lossy" (the lowest lossy run, possibly a
    burst), "within" (how far above the figure it lies), "bound"."""
    best: Optional[Run] = None
    runs: list[Run] = []
    rate, climbs = start, 0
    for _ in range(steps):
        clean, run = trial(rate)
        runs.append(run)
        climbs = climbs + 1 if clean else 0
        if clean:
            best = run if best is None or run["offered_mb_s"] >= best["offered_mb_s"] else best
            if sender_bound(run, (*runs, *([lossy] if lossy else []))):
                break
        elif lossy is None or run["offered_mb_s"] < lossy["offered_mb_s"]:
            lossy = run
        if best and lossy and lossy["offered_mb_s"] <= best["offered_mb_s"] * (1 + precision):
            break
        rate = next_rate(best, lossy, precision, climbs)
    return summary(best, runs, lossy)


def summary(best: Optional[Run], runs: list[Run], lossy: Optional[Run]) -> dict[str, Any]:
    mb_s = best["offered_mb_s"] if best else 0.0
    within = lossy["offered_mb_s"] / mb_s - 1 if best and lossy else None
    return {"mb_s": mb_s, "best": best, "runs": runs, "lossy": lossy, "within": within,
            "bound": bound(best, runs, lossy)}


def bound(best: Optional[Run], runs: list[Run], lossy: Optional[Run]) -> str:
    """What held the figure down: the sender (clean as fast as it could send), or what fell
    behind in the lowest lossy run."""
    if best and sender_bound(best, (*runs, *([lossy] if lossy else []))):
        return "sender"
    if lossy:
        return lossy.get("loss_cause") or "unknown"
    return "not found"
