#!/usr/bin/env bash
# Runs every benchmark program of an optimised build (each prints our figures
# beside the outside peer doing the same work where it has one), then the
# scripts that compare whole runs: the flow estimator beside OpenCV's.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
# Every row runs KX_BENCH_REPETITIONS times (5 unless set), on both sides
# where there is a peer, so that the closing table can give each side's
# fastest run and its spread: a busy machine would otherwise flip a
# verdict from run to run. Rows whose single run takes seconds (the flow
# at its slow presets and on the small shifts, the fluid's largest grids
# and its equal-work peer at 1080p) run fewer times; the table gives
# their count.
REPETITIONS=${KX_BENCH_REPETITIONS:-5}
# Each program's figures are kept as JSON as well, for the closing table.
RESULTS="$BUILD/bench-results"
rm -rf "$RESULTS"
mkdir -p "$RESULTS"
# A program that fails is named and the others still run; the run then
# ends non-zero.
failed=()
for b in "$BUILD"/bench/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  # The flow comparison below runs bench_flow itself, beside its peers.
  [ "$(basename "$b")" = bench_flow ] && continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 --benchmark_repetitions="$REPETITIONS" \
    --benchmark_display_aggregates_only=true \
    --benchmark_out="$RESULTS/$(basename "$b").json" --benchmark_out_format=json ||
    failed+=("$(basename "$b")")
done
if [ -x "$BUILD/bench/bench_flow" ]; then
  echo "== optical flow beside OpenCV"
  /usr/bin/python3 bench/flow/flow_bench.py "$BUILD/bench/bench_flow" --runs "$REPETITIONS" \
    --json "$RESULTS/flow.json" | tee "$RESULTS/flow.txt" || failed+=("flow_bench.py")
fi
for s in bench/*.sh; do
  [ -f "$s" ] || continue
  echo "== $(basename "$s")"
  bash "$s" "$BUILD"
done
# Every effect's 1080p frame at 1 and 8 workers, beside the host's round
# trip and OpenCV's read + write, and the frame cache's rows.
echo "== effects at 1080p"
/usr/bin/python3 scripts/bench_effects.py "$BUILD" | tee "$RESULTS/effects.txt" || failed+=("bench_effects.py")
# The time a run takes to weigh its files where they are few and the frame
# numbers many, before its first frame.
echo "== a run's files: few files, many frame numbers"
/usr/bin/python3 scripts/bench_run_files.py "$BUILD" | tee "$RESULTS/run_files.txt" || failed+=("bench_run_files.py")
/usr/bin/python3 scripts/bench_summary.py "$RESULTS"
if [ ${#failed[@]} -ne 0 ]; then
  echo "bench: failed: ${failed[*]}" >&2
  exit 1
fi
