#!/usr/bin/env bash
# Installs every system package the project needs on Debian 12 or 13 and creates the project's
# virtual environment `.venv` at the repository root, where every Python package goes. The
# system's own Python is never changed (Debian marks it externally managed). Safe to run
# repeatedly; does nothing that is already done.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

# Newest Boost release of at least 1.81 whose headers, URL and JSON packages the archive offers.
pick_boost_version() {
  local v
  for v in $(apt-cache search --names-only '^libboost1\.[0-9]+-dev$' |
    sed -E 's/^libboost(1\.[0-9]+)-dev.*/\1/' | awk -F. '$2 >= 81' | sort -t. -k2,2nr); do
    if apt-cache show "libboost-url$v-dev" "libboost-json$v-dev" >/dev/null 2>&1; then
      echo "$v"
      return
    fi
  done
}

# Everything the build, the tests and the benchmarks use, named so that a minimal system
# (debootstrap's minbase) needs nothing else. Debian 12 calls GoogleTest's mock library
# libgmock-dev; both releases have libgtest-dev.
system_packages() {
  local boost=$1
  echo build-essential cmake ninja-build pkg-config git ca-certificates procps \
    python3 python3-dev python3-venv \
    "libboost${boost}-dev" "libboost-url${boost}-dev" "libboost-json${boost}-dev" \
    libyaml-cpp-dev libspdlog-dev libfmt-dev zlib1g-dev libftdi1-dev libnghttp2-dev libssl-dev \
    libgtest-dev libgmock-dev wrk nghttp2-client \
    chromium chromium-driver
}

$SUDO apt-get update -qq
boost=$(pick_boost_version)
if [ -z "$boost" ]; then
  echo "setup: no Boost >= 1.81 development package in the archive" >&2
  exit 1
fi
echo "setup: using Boost $boost"
# shellcheck disable=SC2046
$SUDO apt-get install -y -qq --no-install-recommends $(system_packages "$boost") >/dev/null

# The project's virtual environment, made with whichever python3 comes first on PATH (the
# distribution's, or a separately installed one). A venv whose interpreter no longer runs (its
# base Python was removed or upgraded) is made anew.
venv="$root/.venv"
if ! "$venv/bin/python" -c 'import sys' >/dev/null 2>&1; then
  rm -rf "$venv"
  python3 -m venv "$venv"
fi
echo "setup: Python packages into $venv ($("$venv/bin/python" --version))"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q -r "$root/scripts/requirements-dev.txt"
