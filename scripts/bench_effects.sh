#!/usr/bin/env bash
# The per-effect table of a build: every effect's 1080p frame at 1 and 8
# workers beside the identity round trip and OpenCV's read + write, with
# the frame cache's own rows. Any build folder with bin/sparkhost,
# bin/orvisk and plugins/ will do; extra arguments go to bench_effects.py
# (--identity PLUGIN where the build has no identity effect).
# usage: scripts/bench_effects.sh BUILD_DIR [--frames N] [--identity PLUGIN] [--effects A,B]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [bench_effects.py options]" >&2; exit 2; }
exec /usr/bin/python3 "$(dirname "$0")/bench_effects.py" "$@"
