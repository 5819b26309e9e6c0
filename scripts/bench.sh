#!/usr/bin/env bash
# Runs every benchmark program of an optimised build (each prints our figures
# beside the outside peer doing the same work where it has one), then the
# scripts that compare whole runs: the flow estimator beside OpenCV's.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
for b in "$BUILD"/bench/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
if [ -x "$BUILD/bench/bench_flow" ]; then
  echo "== optical flow beside OpenCV"
  /usr/bin/python3 bench/flow/flow_bench.py "$BUILD/bench/bench_flow" --quick
fi
for s in bench/*.sh; do
  [ -f "$s" ] || continue
  echo "== $(basename "$s")"
  bash "$s" "$BUILD"
done
