#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what the project needs (system packages and the
# project's venv), builds, runs the C++ tests (plain and under AddressSanitizer +
# UndefinedBehaviorSanitizer with LeakSanitizer, and the worker, pipeline and HTTP tests under
# ThreadSanitizer), checks the install as a user does it (the wheel built with build isolation,
# in a fresh venv with the base dependencies only, then the docs' examples there with the
# extras), installs that wheel into the venv and runs the
# Python tests.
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

echo "== Install as a user does: pip's defaults, base dependencies only"
bash scripts/check-install.sh

echo "== Python tests"
"$python" -m pip install -q --force-reinstall --no-deps build/install-check/wheel/veskdaq-*.whl
# The docs' examples ran in the install check's venv, as a user's.
"$python" -m pytest --ignore=tests/python/test_docs_examples.py

echo "== Demo: a short recording from a simulated board through the server"
bash scripts/demo.sh --events 5000 --output build/demo-check
