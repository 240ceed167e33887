#!/usr/bin/env bash
# Builds and runs every benchmark and writes the dated report bench/results/<YYYY-MM-DD>.md
# (with the plot <YYYY-MM-DD>.png beside it; --quick writes <YYYY-MM-DD>-quick.md): the recording benchmark (the server recording a
# native board sender's stream, next to a bare receiver, a bare two-thread recorder with buffered
# and with direct writes and the disk's write rates measured in the same run, each rate searched
# to within 5 %) and the benchmarks in bench/ that print their own figures next to their own
# references.
#
#   bash scripts/bench.sh           the full run, about 20 minutes; run it on a quiet machine
#   bash scripts/bench.sh --quick   short runs that check the harness (figures mean little)
#
# Needs tens of GB free on the disk of the repository (build/bench-data holds the recordings,
# each deleted once checked; runs are shortened to the free space, and the report says so) and
# two cores: the sender runs on the first core this shell may use, the server on the next and,
# with six cores or more, again on the four after it; the references on the widest of these.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=""
suffix=""
case "${1:-}" in
  "") ;;
  --quick) quick="--quick" suffix="-quick" ;;
  *) echo "usage: bash scripts/bench.sh [--quick]" >&2; exit 2 ;;
esac
jobs=$(nproc)
python=.venv/bin/python
date=$(date +%F)
results=bench/results
scratch=build/bench-data
others=$scratch/others

bash scripts/setup.sh
echo "== Build"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
PATH=/usr/bin:$PATH "$python" -m pip install -q --no-build-isolation .
# The plot; scripts/requirements-dev.txt names it already, this keeps the script self-sufficient.
"$python" -c 'import matplotlib' 2>/dev/null || "$python" -m pip install -q 'matplotlib>=3.6'

rm -rf "$others"
mkdir -p "$others" "$results"

# The recording benchmark first: it is the longest and keeps within its own time.
echo "== Recording benchmark"
# A recording benchmark cut short still leaves what it measured: the report says so.
rm -f "$scratch/recording.json"
status=0
"$python" bench/recording/recording_bench.py $quick --build build/dev --data "$scratch" \
  --json "$scratch/recording.json" || status=$?

run_other() {
  local name=$1
  shift
  echo "== $name"
  if "$@" 2>&1 | tee "$others/$name.txt"; then
    :
  else
    echo "(exited with status ${PIPESTATUS[0]})" | tee -a "$others/$name.txt"
  fi
}

for bench in build/dev/bench/*_bench; do
  name=$(basename "$bench")
  if [ -n "$quick" ] && [ "$name" = http_server_bench ]; then
    run_other "$name" "$bench" 2 16
  else
    run_other "$name" "$bench"
  fi
done
if [ -n "$quick" ]; then
  run_other reader_bench "$python" bench/reader_bench.py --floors build/dev/bench --events 20000 \
    --sample 2000
else
  run_other reader_bench "$python" bench/reader_bench.py --floors build/dev/bench
fi

"$python" bench/recording/report.py --json "$scratch/recording.json" --others "$others" \
  --out "$results/$date$suffix.md" --date "$date"
exit "$status"
