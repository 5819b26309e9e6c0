#!/usr/bin/env bash
# The demo: a synthetic clip (moving shapes and text, 1280x720, 24 frames);
# the orvisk flow service started on a free loopback port, pinged, and asked
# for the flow and a half-way frame between two frames of the clip, as a
# flow-driven plug-in asks it; Kx-Quolt drawing motion trails along the flow
# it gets from that service; then the clip rendered through Kx-Wendrake by
# the stand-in host at full and at half resolution, and a picture of the
# effect's overlay over its first frame. Everything lands under demo/out/,
# the service's home and the effects' work area included, and nothing else
# is written (DEMO_FRAMES, at least 13, and DEMO_SIZE make a smaller run).
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
HOST="$BUILD/bin/sparkhost"
ORVISK="$BUILD/bin/orvisk"
PLUGIN="$BUILD/plugins/Kx-Wendrake.spark_x86_64"
QUOLT="$BUILD/plugins/Kx-Quolt.spark_x86_64"
OUT=demo/out
FRAMES=${DEMO_FRAMES:-24}
SIZE=${DEMO_SIZE:-1280x720}
# No byte-code caches beside the scripts.
export PYTHONDONTWRITEBYTECODE=1

for f in "$HOST" "$PLUGIN" "$QUOLT" "$ORVISK"; do
  [ -e "$f" ] || { echo "demo: $f is missing; run 'make demo' (it builds first)" >&2; exit 1; }
done
rm -rf "$OUT"
mkdir -p "$OUT/clip" "$OUT/full" "$OUT/half" "$OUT/flow" "$OUT/home" "$OUT/quolt"

echo "== Synthetic clip"
/usr/bin/python3 scripts/make_demo_clip.py "$OUT/clip" --frames "$FRAMES" --size "$SIZE" --stem clip

echo "== orvisk flow service"
# The service keeps its log under its home directory; the demo's own.
export KX_HOME_DIR="$PWD/$OUT/home"
export TERVANT_WORK_AREA="$KX_HOME_DIR/TervantWorkArea"
PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$ORVISK" -noservice -p "$PORT" > "$OUT/home/orvisk.out" 2>&1 &
ORVISK_PID=$!
trap 'kill $ORVISK_PID 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  REPLY=$(/usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.2)
s.sendto(b"ping", ("127.0.0.1", int(sys.argv[1])))
print(s.recv(768).rstrip(b"\0").decode())' "$PORT" 2>/dev/null) && break
  sleep 0.1
done
echo "  listening on 127.0.0.1:$PORT (pid $ORVISK_PID): ${REPLY:-no answer to ping}"
/usr/bin/python3 scripts/demo_flow.py "$PORT" "$OUT/clip/clip.0012.tif" "$OUT/clip/clip.0013.tif" "$OUT/flow"

echo "== Kx-Quolt, motion trails along orvisk's flow (half resolution)"
# The flow-driven plug-ins find the service through FLOW_SERVER;
# --flow-server gives the run its own, leaving the home's variables file alone.
CLIP="$OUT/clip/clip.####.tif"
"$HOST" "$QUOLT" --flow-server "127.0.0.1:$PORT" --clip "0=$CLIP" --clip "1=$CLIP" --clip "2=$CLIP" --clip "3=$CLIP" \
  --out "$OUT/quolt/quolt.####.tif" --frames 1-8 --set 33=1 --set "Luminance Low=0.5" --set Transparency=30 \
  --times --quiet 2> "$OUT/quolt/times.txt"
grep -E '^frame [0-9]+:' "$OUT/quolt/times.txt" | sed 's/^/  /'
kill "$ORVISK_PID"; wait "$ORVISK_PID" 2>/dev/null || true
trap - EXIT

# A zoom towards a point above the middle, 16 samples a pixel.
SETTINGS=(--set "Centre X=55" --set "Centre Y=60" --set "Clear Radius=25" --set "Speed=20" --set "11=2")

render() {  # name, extra sparkhost options...
  local name=$1; shift
  echo "== Kx-Wendrake, $name"
  local log="$OUT/$name/times.txt"
  "$HOST" "$PLUGIN" --clip "0=$OUT/clip/clip.####.tif" --out "$OUT/$name/wendrake.####.tif" \
    --frames 1-$FRAMES "${SETTINGS[@]}" --times --quiet "$@" 2> "$log"
  grep -E '^frame [0-9]+:' "$log" | sed 's/^/  /'
  awk '/^frame [0-9]+:/ {s += $3; n++} END {if (n) printf "  %d frames, %.3f s a frame on average\n", n, s / n}' "$log"
}

render full
render half --set 33=1

echo "== Overlay over frame 1"
"$HOST" "$PLUGIN" --clip "0=$OUT/clip/clip.####.tif" --frames 1-1 "${SETTINGS[@]}" \
  --overlay "$OUT/overlay.####.tif" --gl-log "$OUT/overlay-gl.txt" --quiet > /dev/null

echo
echo "Made under $OUT/:"
echo "  clip/clip.0001-00$FRAMES.tif       the synthetic input"
echo "  flow/flow.png                   orvisk's forward flow from frame 12 to 13 (hue: direction)"
echo "  flow/inbetween.png              orvisk's frame half-way between 12 and 13"
echo "  quolt/quolt.####.tif            Kx-Quolt's trails along the flow, frames 1-8 at 1/2"
echo "  home/Logs/Orvisk.log            the service's log"
echo "  full/wendrake.####.tif          the zoom blur at full resolution"
echo "  half/wendrake.####.tif          the same with the resolution list at 1/2"
echo "  overlay.0001.tif                the centre crosshair and clear circle over frame 1"
echo "  overlay-gl.txt                  the overlay's GL primitives"
echo "(The TIFF files mark their bottom row first; viewers that ignore the"
echo " Orientation tag show them upside down: 'convert -auto-orient' fixes that.)"
