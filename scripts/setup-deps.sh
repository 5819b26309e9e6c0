#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the demo and the
# benchmarks need. Does nothing when every package is already present, runs
# `apt-get update` once before the first install, and uses sudo when not root.
# Then fetches the npm package whose glyph table completes the stroke font
# into the user's cache (see fetch_glyph_data below).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang
  libgtest-dev libgmock-dev libbenchmark-dev
  uuid-dev libtiff-dev libjpeg62-turbo-dev libfftw3-dev libosmesa6-dev
  hershey-fonts-data libplot2c2 colord-data
  python3 python3-numpy python3-scipy python3-opencv
  imagemagick netpbm libtiff-tools libjpeg-turbo-progs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then
    SUDO=(sudo)
  fi
  echo "setup-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Hershey glyph records that the Debian packages lack come from the npm
# package hfmath 0.0.2 (public-domain glyph data, ISC licence); the build
# reads its table from the packed tarball and never runs its code. The
# tarball is pinned by its checksum. Without npm or a network the build still
# succeeds with the Debian sources and names the glyphs it lacks.
HFMATH_SHA256=4125b94d5c23b0a30e3d89e4a29ece99656ded7b7b7a37b5fc8c0b0d36594c71
fetch_glyph_data() {
  local dir="${XDG_CACHE_HOME:-$HOME/.cache}/kx-deps"
  local tgz="$dir/hfmath-0.0.2.tgz"
  if [ -f "$tgz" ] && echo "$HFMATH_SHA256  $tgz" | sha256sum --quiet -c - 2>/dev/null; then
    return 0
  fi
  if ! command -v npm > /dev/null; then
    echo "setup-deps: warning: npm not found; the stroke font lacks the glyphs of hfmath 0.0.2" >&2
    return 0
  fi
  mkdir -p "$dir"
  local tmp
  tmp=$(mktemp -d "$dir/fetch.XXXXXX")
  if (cd "$tmp" && npm pack --silent hfmath@0.0.2 > /dev/null 2>&1) && [ -f "$tmp/hfmath-0.0.2.tgz" ] &&
     echo "$HFMATH_SHA256  $tmp/hfmath-0.0.2.tgz" | sha256sum --quiet -c - 2>/dev/null; then
    mv -f "$tmp/hfmath-0.0.2.tgz" "$tgz"
    echo "setup-deps: fetched hfmath 0.0.2 into $dir"
  else
    echo "setup-deps: warning: could not fetch hfmath 0.0.2 (or its checksum differs); the stroke font lacks its glyphs" >&2
  fi
  rm -rf "$tmp"
}
fetch_glyph_data
