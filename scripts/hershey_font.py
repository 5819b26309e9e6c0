#!/usr/bin/python3
"""Turns a Hershey font file (.jhf, as Debian's hershey-fonts-data ships it)
into the overlay text's glyph table: one row of 112 ints per character from
ASCII 32 to 126, holding the vertex count, the advance width and up to 55
(x, y) pairs in font units with the baseline at 0 and y up; (-1, -1) lifts
the pen.

usage: hershey_font.py FONT.jhf OUT.inc
"""
import sys

FIRST, LAST = 32, 126
MAX_PAIRS = 55
# Hershey coordinates are letters offset by 'R', y growing downwards; the
# simplex Roman capitals stand on y = 9, so 9 - y puts the baseline at 0
# and the cap height at 21.
BASELINE = 9


def glyphs(text):
    """Yields (left, right, [(x, y) or None for pen up]) per glyph record.
    A record may wrap over several lines; its count says how long it is."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i].rstrip("\r")
        i += 1
        if not line.strip():
            continue
        count = int(line[5:8])
        data = line[8:]
        while len(data) < 2 * count and i < len(lines):
            data += lines[i].rstrip("\r")
            i += 1
        if len(data) < 2 * count:
            raise ValueError("glyph record ends early: %r" % line[:8])
        pairs = [data[k:k + 2] for k in range(0, 2 * count, 2)]
        left, right = ord(pairs[0][0]) - 82, ord(pairs[0][1]) - 82
        verts = []
        for p in pairs[1:]:
            if p == " R":
                verts.append(None)
            else:
                verts.append((ord(p[0]) - 82, ord(p[1]) - 82))
        yield left, right, verts


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[1], "r", encoding="ascii") as f:
        records = list(glyphs(f.read()))
    want = LAST - FIRST + 1
    if len(records) < want:
        sys.stderr.write("%s: %d glyphs, need %d\n" % (sys.argv[1], len(records), want))
        return 1
    rows = []
    for code, (left, right, verts) in zip(range(FIRST, LAST + 1), records):
        if len(verts) > MAX_PAIRS:
            sys.stderr.write("glyph %d has %d vertices, the table holds %d\n" % (code, len(verts), MAX_PAIRS))
            return 1
        row = [len(verts), right - left]
        for v in verts:
            row += [-1, -1] if v is None else [v[0] - left, BASELINE - v[1]]
        row += [0] * (112 - len(row))
        rows.append((code, row))
    with open(sys.argv[2], "w", encoding="ascii") as out:
        out.write("// Generated from %s by hershey_font.py; do not edit.\n" % sys.argv[1].split("/")[-1])
        for code, row in rows:
            shown = chr(code) if chr(code) not in "\\" else "backslash"
            out.write("{%s},  // %d %s\n" % (", ".join(str(v) for v in row), code, shown))
    return 0


if __name__ == "__main__":
    sys.exit(main())
