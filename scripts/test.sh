#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what the project needs (system packages and the
# project's venv), builds, runs the C++ tests (plain and under AddressSanitizer +
# UndefinedBehaviorSanitizer with LeakSanitizer, and the worker, pipeline and HTTP tests under
# ThreadSanitizer), installs the package into the venv and runs the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
python=.venv/bin/python

bash scripts/setup.sh
bash scripts/check-format.sh

echo "== C++ tests"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev

echo "== C++ tests under ASan + UBSan"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan

echo "== Worker, pipeline and HTTP tests under TSan"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan

echo "== Python tests"
"$python" -m pip install -q --no-build-isolation .
"$python" -m pytest

echo "== Demo: a short recording from a simulated board through the server"
bash scripts/demo.sh --events 5000 --output build/demo-check
