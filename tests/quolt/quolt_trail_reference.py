"""Column profile of Quolt's trails for a constant motion, by the trail rule.

Usage: quolt_trail_reference.py INPUT.raw MATTE.raw W H PASSES U V TRANSPARENCY FADE LOW HIGH

INPUT and MATTE are 8-bit RGB host frames (row 0 at the bottom); the motion
is horizontal (V is taken as 0 for the pixel spans). Every keyed
grid pixel is traced PASSES steps along the backward vector (U, V), each
step drawn as a line whose vertex alphas follow the rule (straight below two
pixels, one vertex a pixel above), composited over along the line with
linear interpolation between vertices. Prints, one number a column, the sum
over rows and channels of the premultiplied colour, in 0..255 units.
"""
import sys

import numpy as np


def main():
    inp, matte = sys.argv[1], sys.argv[2]
    w, h, passes = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    u, v = float(sys.argv[6]), float(sys.argv[7])
    t, fade = float(sys.argv[8]) / 100.0, float(sys.argv[9])
    low, high = float(sys.argv[10]) * 65535, float(sys.argv[11]) * 65535
    img = np.fromfile(inp, dtype=np.uint8).reshape(h, w, 3).astype(np.int64)
    mat = np.fromfile(matte, dtype=np.uint8).reshape(h, w, 3).astype(np.int64)
    # The host's 8 bits widened to 15 as the framework does, then 16 for the key.
    c15 = (img << 7) | (img >> 1)
    m16 = ((mat << 7) | (mat >> 1)) << 1
    key = (5 * m16[..., 0] + 8 * m16[..., 1] + 3 * m16[..., 2]) >> 4
    canvas = np.zeros((h, w, 4))
    step = 1.0 / passes
    for y in range(h):
        for x in range(w):
            if not (low < key[y, x] < high):
                continue
            rgb = c15[y, x] / 32767.0
            lum = ((5 * c15[y, x, 0] + 8 * c15[y, x, 1] + 3 * c15[y, x, 2]) >> 4) / 32767.0
            p0 = np.array([x, y], float)
            for age in range(passes):
                p1 = p0 + (-u, -v)
                p1[0] = min(max(p1[0], 0), w - 2)
                p1[1] = min(max(p1[1], 0), h - 2)
                d = np.hypot(*(p1 - p0))
                f0, f1 = 1 - age * step, 1 - (age + 1) * step
                if 0 < d < 2:
                    verts = [(p0, t * lum * f0 * f0), (p1, max(f1 ** fade, 0) * t * lum)]
                elif d >= 2:
                    k = int(d)
                    verts = [(p0 + (p1 - p0) * i / k, min(1.0, (t * (f0 - i / (k + 1) * step)) ** fade) * lum)
                             for i in range(k + 1)]
                else:
                    verts = []
                # A piece between two vertices covers the pixels whose span
                # [c, c + 1) it crosses; its alpha is taken at their centres.
                for (a, aa), (b, ab) in zip(verts, verts[1:]):
                    lo, hi = min(a[0], b[0]), max(a[0], b[0])
                    cy = int(np.floor(a[1]))
                    for cx in range(int(np.floor(lo)), int(np.ceil(hi))):
                        s = (cx + 0.5 - a[0]) / (b[0] - a[0]) if b[0] != a[0] else 0.0
                        al = aa + (ab - aa) * min(max(s, 0.0), 1.0)
                        canvas[cy, cx, :3] = rgb * al + canvas[cy, cx, :3] * (1 - al)
                        canvas[cy, cx, 3] = al + canvas[cy, cx, 3] * (1 - al)
                p0 = p1
    profile = canvas[..., :3].sum(axis=(0, 2)) * 255
    print(" ".join("%.4f" % p for p in profile))


if __name__ == "__main__":
    main()
