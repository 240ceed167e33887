"""The recording benchmark's rate search and core layout (bench/recording/), against simulated
subjects whose limit is known: the search states it within 5 % in the runs it is given, names
the sender when the sender is the limit, and never calls a lossy rate clean."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench" / "recording"))

import search  # noqa: E402
from layout import plan_cores  # noqa: E402

MB = search.MB


def subject(limit_mb_s: float, sender_top_mb_s: float, stores: float = 0.97):
    """A trial of a subject that loses data above `limit_mb_s` and then stores `stores` of its
    limit intact, fed by a sender that cannot pass `sender_top_mb_s`."""
    runs = []

    def trial(rate: float):
        asked = rate / MB
        offered = min(asked or sender_top_mb_s, sender_top_mb_s)
        clean = offered <= limit_mb_s
        stored = offered if clean else limit_mb_s * stores
        run = {"asked_mb_s": asked, "offered_mb_s": offered, "stored_mb_s": stored,
               "kind": "burst", "loss_cause": None if clean else "disk"}
        runs.append(run)
        return clean, run

    return trial, runs


@pytest.mark.parametrize("limit", [90.0, 400.0, 800.0, 1240.0, 1900.0, 2450.0])
@pytest.mark.parametrize("stores", [0.6, 0.8, 0.97, 1.1])
def test_the_search_brackets_the_limit(limit: float, stores: float) -> None:
    """Within 5 % in at most six runs where an overloaded subject stores about what it can
    take (as the server and the references do); within the bracket, and improving, where it
    stores much less."""
    trial, runs = subject(limit, 2500.0, stores)
    figure = search.search(trial, 0, 6 if stores > 0.9 else 10)
    assert figure["best"] is not None
    assert figure["mb_s"] <= limit < figure["lossy"]["offered_mb_s"]
    assert figure["within"] <= (search.PRECISION + 1e-9 if stores > 0.9 else 0.2)
    assert figure["bound"] == "disk"


def test_a_sender_slower_than_the_subject_bounds_the_figure_in_one_run() -> None:
    trial, runs = subject(3000.0, 2500.0)
    figure = search.search(trial, 0, 5)
    assert len(runs) == 1 and figure["mb_s"] == 2500.0 and figure["bound"] == "sender"


def test_a_rate_the_sender_falls_short_of_ends_the_search_as_sender_bound() -> None:
    trial, runs = subject(3000.0, 2500.0)
    figure = search.search(trial, 2400 * MB, 5)
    assert len(runs) <= 3 and runs[-1]["offered_mb_s"] == 2500.0
    assert figure["mb_s"] == 2500.0 and figure["bound"] == "sender"


def test_a_sustained_search_seeded_by_a_lossy_burst_ends_once_clean_within_reach() -> None:
    trial, runs = subject(1000.0, 2500.0)
    burst = search.search(trial, 0, 7)
    runs.clear()
    sustained = search.search(trial, burst["mb_s"] * MB, 4, burst["lossy"])
    assert len(runs) == 1 and sustained["mb_s"] == burst["mb_s"]
    assert sustained["lossy"] is burst["lossy"]


def test_a_subject_lossy_in_every_run_has_no_figure() -> None:
    trial, runs = subject(0.0, 2500.0)
    figure = search.search(trial, 0, 4)
    assert len(runs) == 4 and figure["best"] is None and figure["mb_s"] == 0.0
    assert figure["within"] is None


@pytest.mark.parametrize("cores, sender, layouts, driver", [
    ([0, 1], 0, [[1]], []),
    ([3, 4, 5, 6, 7], 3, [[4]], [5, 6, 7]),
    (list(range(6)), 0, [[1], [2, 3, 4, 5]], []),
    (list(range(15)), 0, [[1], [2, 3, 4, 5]], list(range(6, 15))),
])
def test_cores_follow_what_the_machine_has(cores, sender, layouts, driver) -> None:
    planned = plan_cores(cores)
    assert planned.sender == sender
    assert [list(layout.cpus) for layout in planned.layouts] == layouts
    assert list(planned.driver) == driver
    assert planned.widest.taskset == ",".join(str(c) for c in layouts[-1])


def test_one_core_is_refused() -> None:
    with pytest.raises(RuntimeError, match="two cores"):
        plan_cores([0])


def test_a_sender_held_up_once_is_not_taken_for_its_limit() -> None:
    """A clean run the sender fell short in does not end the search while a lossy run was
    offered more."""
    trial, runs = subject(800.0, 2500.0)

    def hiccup(rate: float):
        clean, run = trial(rate)
        if len(runs) == 2:  # the sender offers less than asked this once
            run["offered_mb_s"] = run["stored_mb_s"] = run["asked_mb_s"] * 0.9
        return clean, run

    figure = search.search(hiccup, 0, 7)
    assert len(runs) > 2 and figure["bound"] == "disk"
    assert figure["within"] <= search.PRECISION + 1e-9
