#!/usr/bin/env bash
# Fails when a C++ file of the project differs from what clang-format makes of it. The tree is
# formatted with clang-format 14 (Debian 12); other major versions lay some constructs out
# differently, so with them the check only reports.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(clang-format --version | sed -E 's/.*version ([0-9]+).*/\1/')
files=$(git ls-files '*.cpp' '*.hpp')
if [ "$version" = "14" ]; then
  # shellcheck disable=SC2086
  clang-format --dry-run --Werror $files
  echo "format: clean"
else
  # shellcheck disable=SC2086
  count=$(clang-format --dry-run $files 2>&1 | grep -c 'warning:' || true)
  echo "format: clang-format $version differs from 14 in $count places (not enforced)"
fi
