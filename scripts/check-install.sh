#!/usr/bin/env bash
# Installs the package as a user does, away from the project's venv: builds the wheel with pip's
# defaults (build isolation: the build brings its own scikit-build-core and nanobind), installs
# it into a fresh venv that gets only the base dependencies, imports both modules there and
# reads a tiny acquisition with the reader; then adds the extras, as a user would, and runs every
# example of the README and docs/ in that venv. The wheel stays in build/install-check/wheel/ for
# the caller (scripts/test.sh installs the same wheel into the project's venv).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/install-check"
export PIP_ROOT_USER_ACTION=ignore

rm -rf "$out"
mkdir -p "$out/wheel"
python3 -m venv "$out/venv"
# A build directory of its own, apart from the one of the dev venv's builds (the long option:
# Debian 12's pip 23.0 has no -C).
"$out/venv/bin/pip" wheel -q --no-deps -w "$out/wheel" --config-settings=build-dir="$root/build/wheel" "$root"
"$out/venv/bin/pip" install -q "$out"/wheel/veskdaq-*.whl

cd "$out"
PYTHONPATH="$root/tests/python" "$out/venv/bin/python" - <<'PY'
import importlib.metadata
import sys

import veskacq
import veskdaq_rs
from reader_acquisitions import tavikv3_event, tavikv3_params, write_acquisition

installed = sorted(d.metadata["Name"].lower() for d in importlib.metadata.distributions())
extras = {"numpy", "pyarrow", "pandas", "dask", "requests", "matplotlib"} & set(installed)
assert not extras, f"the base install brought optional dependencies: {sorted(extras)}"
version = importlib.metadata.version("veskdaq")
assert veskdaq_rs.__version__ == veskacq.__version__ == version, (veskdaq_rs.__version__, version)

acq = veskacq.Acquisition(write_acquisition("tiny", tavikv3_params(), [[tavikv3_event([(0, 1, [10, 20, 30, 40])])]]))
event = acq[0]
assert len(acq) == 1 and len(event["data"]) == 4, event
try:
    acq.read_arrays()
except ImportError as error:
    assert "veskdaq[arrays]" in str(error), error
else:
    sys.exit("read_arrays ran without numpy")
print(f"install check: veskdaq {version} with {', '.join(installed)}; "
      f"Python {sys.version.split()[0]}; a {acq.params['model']} event read")
PY

echo "== The docs' examples, in the same venv with the extras installed"
wheel=$(ls "$out"/wheel/veskdaq-*.whl)
"$out/venv/bin/pip" install -q "$wheel[dask,demo]" pytest
cd "$root"
"$out/venv/bin/python" -m pytest -q -p no:cacheprovider tests/python/test_docs_examples.py
