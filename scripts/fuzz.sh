#!/usr/bin/env bash
# Runs each libFuzzer target of a fuzz build for a bounded time.
set -euo pipefail
BUILD=${1:-build-fuzz}
SECONDS_EACH=${2:-60}
found=0
for f in "$BUILD"/fuzz/*; do
  [ -x "$f" ] && [ -f "$f" ] || continue
  found=1
  corpus="$BUILD/fuzz-corpus/$(basename "$f")"
  mkdir -p "$corpus"
  echo "== $(basename "$f") for ${SECONDS_EACH}s"
  "$f" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 "$corpus"
done
[ "$found" = 1 ] || echo "no fuzz targets built"
