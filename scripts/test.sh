#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what the project needs, builds, runs the C++
# tests (plain and under AddressSanitizer + UndefinedBehaviorSanitizer), installs the Python
# package and runs the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
export PIP_ROOT_USER_ACTION=ignore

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

echo "== Python tests"
python3 -m pip install -q --no-build-isolation .
python3 -m pytest
