#!/usr/bin/env bash
# Runs each libFuzzer target of a fuzz build for a bounded time, starting
# from its seed corpus (written at build time by our own writers into
# $BUILD/fuzz-seeds/<target>) and the corpus earlier runs grew
# ($BUILD/fuzz-corpus/<target>). Every target runs even when an earlier one
# finds a fault; the run fails at the end if any did, naming them (their
# crash inputs land in the build folder, their output in $BUILD/fuzz-logs).
# A table of each target's coverage (edges reached) once the corpus is
# loaded and at the end closes the run.
set -uo pipefail
BUILD=${1:-build-fuzz}
SECONDS_EACH=${2:-60}
found=0
failed=()
rows=()
logs="$BUILD/fuzz-logs"
mkdir -p "$logs"

# The last libFuzzer status line of a log with the given word (INITED,
# DONE); a reader's own output may share its line.
status_line() {
  grep -aoE "#[0-9]+[[:space:]]+$2 .*" "$1" | tail -n 1
}
# A field ("cov", "ft", "corp") of that line, or "-".
field() {
  local n
  n=$(status_line "$1" "$2" | sed -nE "s/.* $3: ([^ ]+).*/\\1/p")
  echo "${n:--}"
}

for f in "$BUILD"/fuzz/*; do
  [ -x "$f" ] && [ -f "$f" ] || continue
  found=1
  name=$(basename "$f")
  corpus="$BUILD/fuzz-corpus/$name"
  seeds="$BUILD/fuzz-seeds/$name"
  mkdir -p "$corpus" "$seeds"
  log="$logs/$name.log"
  # A private temporary folder: a target that ends cleanly must leave
  # nothing in it; one that dies of a fault may, and it is cleared.
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/kx_fuzz_$name.XXXXXX")
  nseeds=$(find "$seeds" -type f | wc -l)
  echo "== $name for ${SECONDS_EACH}s from $nseeds seeds"
  # Allocation caps: a header that talks a reader into a huge buffer is a
  # fault here, not something to wait out. The Symbolics reader decodes at
  # the open, and a few bytes of repeat codes may rightly make a picture up
  # to its limit of 2^26 pixels (a 64 MB separation, a 256 MB picture).
  caps=(-rss_limit_mb=512 -malloc_limit_mb=256)
  [ "$name" = fuzz_symbolics ] && caps=(-rss_limit_mb=2048 -malloc_limit_mb=320)
  TMPDIR="$tmp" "$f" -max_total_time="$SECONDS_EACH" -timeout=60 "${caps[@]}" \
    -artifact_prefix="$BUILD/$name-" "$corpus" "$seeds" >"$log" 2>&1
  rc=$?
  if [ $rc -ne 0 ]; then
    failed+=("$name")
    tail -n 40 "$log"
  fi
  left=$(ls -A "$tmp")
  if [ -n "$left" ]; then
    echo "$name left in the temporary folder: $left"
    [ $rc -eq 0 ] && failed+=("$name (temporary files)")
  fi
  rm -rf "$tmp"
  runs=$(status_line "$log" DONE | sed -nE 's/^#([0-9]+).*/\1/p')
  rows+=("$(printf '%-20s %6s %10s %8s %9s %12s %10s' "$name" "$nseeds" "$(field "$log" INITED cov)" \
    "$(field "$log" DONE cov)" "$(field "$log" DONE ft)" "$(field "$log" DONE corp)" "${runs:--}")")
done
[ "$found" = 1 ] || echo "no fuzz targets built"
if [ ${#rows[@]} -gt 0 ]; then
  echo
  echo "Coverage (edges) after loading the corpus and at the end of each run:"
  printf '%-20s %6s %10s %8s %9s %12s %10s\n' target seeds cov-start cov-end features corpus runs
  printf '%s\n' "${rows[@]}"
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that found a fault: ${failed[*]}"
  exit 1
fi
