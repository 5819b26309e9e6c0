#!/usr/bin/env bash
# The main job: shows what the optimised build made.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
echo "Built plug-ins:"
ls -1 "$BUILD"/plugins 2>/dev/null || echo "  (none yet)"
echo "Built programs:"
ls -1 "$BUILD"/bin 2>/dev/null || echo "  (none yet)"
