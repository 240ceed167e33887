#!/usr/bin/env bash
# Installs every system and Python package the project needs on Debian 12 or 13.
# Safe to run repeatedly; does nothing that is already done.
set -euo pipefail

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive PIP_ROOT_USER_ACTION=ignore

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

# Debian 12 calls GoogleTest's mock library libgmock-dev; both releases have libgtest-dev.
system_packages() {
  local boost=$1
  echo build-essential cmake ninja-build pkg-config \
    "libboost${boost}-dev" "libboost-url${boost}-dev" "libboost-json${boost}-dev" \
    libyaml-cpp-dev libspdlog-dev libfmt-dev zlib1g-dev libftdi1-dev libnghttp2-dev \
    libgtest-dev libgmock-dev clang clang-format wrk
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

python3 -m pip install -q --upgrade pip
python3 -m pip install -q -r "$(dirname "$0")/requirements-dev.txt"
