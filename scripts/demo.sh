#!/usr/bin/env bash
# The whole job without hardware: sets a fresh machine up and installs the package (skipped when
# nothing they depend on changed since the last start, scripts/prepare.sh), then records
# from a simulated board through the server, reads the recording back, checks it, exports CSV
# and plots one event (veskdaq-demo; arguments go to it, e.g. --events 5000 --keep-serving).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

bash "$here/scripts/prepare.sh"
exec "$here/.venv/bin/veskdaq-demo" "$@"
