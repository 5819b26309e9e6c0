#!/usr/bin/python3
"""An independent model of one Orrisel element drawn alone and added onto a
host frame: the host's 8-bit or 12-bit pixels to 15-bit values, the element's
fall-off in flare units (half the frame height is one unit, the centre is the
origin), the float plane, the contrast curve, and back to the host's depth.

usage: orrisel_reference.py IN.raw OUT.raw W H DEPTH PIXEL_ASPECT KIND
           LIGHT_X LIGHT_Y LIGHT_BRIGHT RADIUS FADE BRIGHT R G B PROFILE
           DISTORT ROTATION CONTRAST
KIND is "glow" (a disk: GlowBall) or "ring" (a symmetric ring: Ring with
SymRing, no sides, no spectrum, no fringes, on the light). LIGHT_X, LIGHT_Y,
RADIUS and FADE are the panel's percent, R G B the colour's bytes, PROFILE
the list item from 1, ROTATION degrees.
"""
import sys

import numpy as np

HALF_PI = 1.570796325


def host_low_bits(x, y, c):
    return (x + 2 * y + 5 * c) & 0xF


def profile(x, kind):
    if kind == 2:
        return 3 * x * x - 2 * x ** 3
    if kind == 3:
        return np.sin(x * HALF_PI)
    if kind == 4:
        t = (np.sin((2 * x - 1) * HALF_PI) + 1) * 0.5
        return t * t
    if kind == 5:
        return np.sin(1.5 * x * HALF_PI)
    return x


def main():
    a = sys.argv
    src, dst = a[1], a[2]
    w, h, depth = int(a[3]), int(a[4]), int(a[5])
    pixel_aspect = float(a[6])
    kind = a[7]
    lu, lv, light_bright, radius, fade, bright = (float(v) for v in a[8:14])
    col = np.array([float(v) for v in a[14:17]])
    prof = int(a[17])
    distort, rotation, contrast = (float(v) for v in a[18:21])

    lu, lv, radius, fade = lu / 100, lv / 100, radius / 100, fade / 100
    col15 = np.array([(int(c) << 7) | (int(c) >> 1) for c in col]) / 32767.0

    if depth == 8:
        frame = np.fromfile(src, dtype=np.uint8).reshape(h, w, 3).astype(np.int64)
        v15 = (frame << 7) | (frame >> 1)
    else:
        frame = np.fromfile(src, dtype=np.uint16).reshape(h, w, 3).astype(np.int64)
        v = frame >> 4
        v15 = (v << 3) | (v >> 9)

    A = w / h * pixel_aspect
    m = 3.0 / h
    j, i = np.mgrid[0:h, 0:w].astype(np.float64)
    px = 2 * A * i / (w - 1) - A
    py = 2 * j / (h - 1) - 1
    cx, cy = 2 * A * lu - A, 2 * lv - 1

    # Distance from the centre, the axis across the element squeezed by the
    # distortion after turning by the rotation.
    rot = rotation * 0.0174532925
    dx, dy = cx - px, cy - py
    if abs(np.float32(distort - 1)) > 0.001:
        uu = dx * np.cos(rot) - dy * np.sin(rot)
        vv = (dy * np.cos(rot) + dx * np.sin(rot)) * distort
        r = np.sqrt(uu * uu + vv * vv)
    else:
        r = np.sqrt(dx * dx + dy * dy)

    if kind == "glow":
        rc = A * radius
        f = max(max(A * (fade - radius), 1e-6), m)
        ro, ri = rc + f, rc
        value = profile(np.clip((1 - r / ro) / (1 - ri / ro), 0, 1), prof)
        value = np.where(r < ro, value, 0.0)
    else:
        rc = A * radius
        f = max(A * (fade - radius), m)
        ro, ri = rc + f, rc
        d = np.clip(np.abs((r - ri).astype(np.float32)).astype(np.float64) / (ro - ri), 0, 1)
        value = profile(1 - d, prof)
        value = np.where(value > 0, value, 0.0)

    planes = [(col15[k] * (value * bright) * 1.0 * light_bright).astype(np.float32) for k in range(3)]
    out = np.zeros((h, w, 3), dtype=np.int64)
    for k in range(3):
        lit = np.power(planes[k].astype(np.float64) * contrast, 1.0 / contrast)
        out[:, :, k] = (np.minimum(lit * 32767 + v15[:, :, k], 32767) + 0.5).astype(np.int64)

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
