#!/usr/bin/env bash
# Fails when a C++ file of the project differs from what clang-format makes of it. The formatter
# is the release pinned in requirements-dev.txt, taken from the project's venv (scripts/setup.sh),
# so the answer is the same on every machine.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=.venv/bin/clang-format
if [ ! -x "$clang_format" ]; then
  echo "format: $clang_format is missing; run scripts/setup.sh first" >&2
  exit 1
fi
files=$(git ls-files '*.cpp' '*.hpp')
# shellcheck disable=SC2086
"$clang_format" --dry-run --Werror $files
echo "format: clean ($("$clang_format" --version | sed -E 's/.*version ([0-9.]+).*/\1/'))"
