#!/usr/bin/env bash
# Makes the machine ready to run the package from the project's venv: the set-up (system
# packages and .venv, scripts/setup.sh) and the package installed into .venv. Skipped when
# nothing either depends on has changed since it last succeeded: a stamp in .venv holds the
# hash of their inputs (the set-up's scripts and requirements, the build files, every source
# file and the Python version). Remove .venv/.prepared to force it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
stamp="$root/.venv/.prepared"
export PIP_ROOT_USER_ACTION=ignore

# The inputs, in a fixed order; a file added, removed, renamed or edited changes the hash.
inputs_hash() {
  cd "$root"
  {
    command -v python3 && python3 --version
    find scripts/setup.sh scripts/prepare.sh scripts/requirements-dev.txt pyproject.toml \
      CMakeLists.txt CMakePresets.json cmake acq common daq logging python sim \
      -type f ! -name '*.pyc' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
  } 2>&1 | sha256sum | cut -d ' ' -f 1
}

wanted=$(inputs_hash)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] && [ -x "$root/.venv/bin/veskdaq-server" ]; then
  exit 0
fi
rm -f "$stamp"
bash "$root/scripts/setup.sh"
echo "prepare: installing the package into $root/.venv"
"$root/.venv/bin/python" -m pip install -q --no-build-isolation "$root"
echo "$wanted" >"$stamp"
