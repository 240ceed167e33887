"""Runs over several boards: a run plan, run numbers, the controller, its summary.

    from veskdaq_tools.run import Run, load_plan
    with Run(load_plan("plan.yml")) as run:
        run.wait()              # until a limit of the plan, or a failure under on_failure stop
    print(run.summary_path)

The console script is ``veskdaq-run`` (``veskdaq_tools.run.cli``); docs/runs.md describes it.
"""

from veskdaq_tools.run.client import ApiClient, ApiError
from veskdaq_tools.run.controller import Run, RunError
from veskdaq_tools.run.plan import Plan, PlanError, load_plan, parse_plan
from veskdaq_tools.run.run_numbers import RunNumbers, StateFileError

__all__ = ["ApiClient", "ApiError", "Plan", "PlanError", "Run", "RunError", "RunNumbers",
           "StateFileError", "load_plan", "parse_plan"]
