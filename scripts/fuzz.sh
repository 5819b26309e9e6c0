#!/usr/bin/env bash
# Runs each libFuzzer target of a fuzz build for a bounded time. Every target
# runs even when an earlier one finds a fault; the run fails at the end if
# any did, naming them (their crash inputs land in the build folder).
set -uo pipefail
BUILD=${1:-build-fuzz}
SECONDS_EACH=${2:-60}
found=0
failed=()
# Valid example inputs for the formats random bytes seldom reach.
if [ -d "$BUILD/fuzz" ]; then
  /usr/bin/python3 "$(dirname "$0")/fuzz_seeds.py" "$BUILD/fuzz-corpus" || exit 1
fi
for f in "$BUILD"/fuzz/*; do
  [ -x "$f" ] && [ -f "$f" ] || continue
  found=1
  name=$(basename "$f")
  corpus="$BUILD/fuzz-corpus/$name"
  mkdir -p "$corpus"
  echo "== $name for ${SECONDS_EACH}s"
  # Allocation caps: a header that talks a reader into a huge buffer is a
  # fault here, not something to wait out.
  "$f" -max_total_time="$SECONDS_EACH" -timeout=60 -rss_limit_mb=512 -malloc_limit_mb=256 \
    -artifact_prefix="$BUILD/$name-" "$corpus" || failed+=("$name")
done
[ "$found" = 1 ] || echo "no fuzz targets built"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that found a fault: ${failed[*]}"
  exit 1
fi
