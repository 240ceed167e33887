#!/usr/bin/env bash
# Sets up a fresh machine (system packages and the project's venv) and installs the package into
# the venv, both skipped when nothing they depend on changed since the last start (scripts/
# prepare.sh), then runs the acquisition server until Ctrl-C. Arguments go to veskdaq-server; the
# defaults serve on http://127.0.0.1:8080 and store acquisitions in ./acquisitions.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

bash "$here/scripts/prepare.sh"
if [ "$#" -eq 0 ]; then
  set -- --host 127.0.0.1 --port 8080 --output ./acquisitions
fi
exec "$here/.venv/bin/veskdaq-server" "$@"
