#!/usr/bin/env bash
# The whole job without hardware: sets a fresh machine up, installs the package, then records
# from a simulated board through the server, reads the recording back, checks it, exports CSV
# and plots one event (veskdaq-demo; arguments go to it, e.g. --events 5000 --keep-serving).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
export PIP_ROOT_USER_ACTION=ignore

bash "$here/scripts/setup.sh"
"$here/.venv/bin/python" -m pip install -q --no-build-isolation "$here"
exec "$here/.venv/bin/veskdaq-demo" "$@"
