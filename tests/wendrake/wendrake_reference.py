#!/usr/bin/python3
"""An independent model of the zoom blur, from a host frame to a host frame:
the host's 8-bit or 12-bit pixels to the framework's 15-bit values, the
supersampled Bresenham walk of every pixel towards (or away from) the
centre in single precision, and back to the host's depth.

usage: wendrake_reference.py IN.raw OUT.raw W H DEPTH CX CY RADIUS SPEED SAMPLES
(CX, CY, RADIUS, SPEED in the panel's percent; SAMPLES the list item 0..3)
"""
import sys

import numpy as np

f32 = np.float32
FACTOR = [0, 1, 2, 4, 8, 16]
SHIFT = [0, 0, 1, 2, 3, 4]


def host_low_bits(x, y, c):
    return (x + 2 * y + 5 * c) & 0xF


def main():
    src, dst = sys.argv[1], sys.argv[2]
    w, h, depth = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    cx_pct, cy_pct, radius_pct, speed_pct = (f32(float(v)) for v in sys.argv[6:10])
    mode = int(sys.argv[10]) + 1

    if depth == 8:
        frame = np.fromfile(src, dtype=np.uint8).reshape(h, w, 3).astype(np.int64)
        v15 = (frame << 7) | (frame >> 1)
    else:
        frame = np.fromfile(src, dtype=np.uint16).reshape(h, w, 3).astype(np.int64)
        v = frame >> 4
        v15 = (v << 3) | (v >> 9)

    # The effect's frame fields, each made in double and kept as float.
    p = q = f32(1.0)
    clear = f32(float(radius_pct) / 100.0 * w * 0.5)
    cx = f32(float(w) * (float(cx_pct) / 100.0))
    cy = f32(float(h) * (float(cy_pct) / 100.0))
    speed = f32(float(speed_pct) / 100.0)
    f, s = FACTOR[mode], SHIFT[mode]

    out = np.zeros((h, w, 3), dtype=np.int64)
    for y in range(h):
        for x in range(w):
            ux = (f32(x) - cx) / q
            uy = (f32(y) - cy) / p
            d = np.sqrt(ux * ux + uy * uy)
            e = d - clear
            if float(e) < 1e-4:
                e = f32(0.0)
            r = -speed * e
            gx, gy = x * f, y * f
            ex, ey = gx, gy
            if float(d) > 1e-4:
                ex = gx + int(np.ceil(ux / d * r * f32(f)) / p)
                ey = gy + int(np.ceil(uy / d * r * f32(f)) / q)
            dx, dy = ex - gx, ey - gy
            sx = -1 if dx < 0 else 1
            sy = -1 if dy < 0 else 1
            steep = abs(dy) > abs(dx)
            major, minor = (abs(dy), abs(dx)) if steep else (abs(dx), abs(dy))
            err = -major
            total = np.zeros(3, dtype=np.int64)
            for _ in range(major + 1):
                col = min(max(gx >> s, 0), w - 1)
                row = min(max(gy >> s, 0), h - 1)
                total += v15[row, col]
                err += 2 * minor
                if err > 0:
                    if steep:
                        gx += sx
                    else:
                        gy += sy
                    err -= 2 * major
                if steep:
                    gy += sy
                else:
                    gx += sx
            out[y, x] = total // (major + 1)

    if depth == 8:
        res = np.minimum(out >> 7, 255).astype(np.uint8)
    else:
        t = np.where(out >= 32760, 4095, out >> 3)
        low = np.fromfunction(lambda y, x, c: host_low_bits(x, y, c), (h, w, 3), dtype=np.int64)
        res = ((t << 4) | low).astype(np.uint16)
    res.tofile(dst)
    return 0


if __name__ == "__main__":
    sys.exit(main())
