"""Optional dependencies, imported where they are used: a missing one names the extra of the
veskdaq distribution that installs it."""

import importlib
from types import ModuleType
from typing import List


def require(user: str, extra: str, *modules: str) -> List[ModuleType]:
    """Imports `modules` for `user` (the function or tool that needs them), or raises
    ImportError("<user> needs <module>: pip install 'veskdaq[<extra>]'") chained from the
    original error."""
    imported = []
    for name in modules:
        try:
            imported.append(importlib.import_module(name))
        except ImportError as error:
            missing = error.name or name
            raise ImportError(f"{user} needs {missing.split('.')[0]}: pip install 'veskdaq[{extra}]'",
                              name=missing) from error
    return imported
