#!/usr/bin/python3
"""Independent models of Brisane's helpers, for comparison with the
plug-in's own.

usage:
  brisane_helpers_reference.py points IN.raw OUT.raw W H FIRST LAST CASES
      IN.raw: W x H pixels of four native 16-bit words (r, g, b, a, 15-bit
      values), row by row. CASES: "x,y,r,g,b,alpha,scale;..." drawn in order
      (scale "-" for a plain point). OUT.raw receives the image after them.
  brisane_helpers_reference.py catrom N M X0 Y0 X1 Y1 ...
      prints the M resampled points, "x y" a line.
  brisane_helpers_reference.py yuv IN.raw OUT.raw EMPHASIS forward|inverse
      float32 RGBA pixels in, float32 pixels out.
"""
import sys

import numpy as np

F = np.float32
FULL = 0x7FFF


def points(args):
    src, dst, w, h, first, last, cases = args
    w, h, first, last = int(w), int(h), int(first), int(last)
    img = np.fromfile(src, dtype=np.uint16).reshape(h, w, 4).astype(np.int64)
    for case in filter(None, cases.split(";")):
        x, y, r, g, b, alpha, scale = case.split(",")
        x, y, r, g, b, alpha = int(x), int(y), int(r), int(g), int(b), int(alpha)
        weight = alpha if scale == "-" else int(np.trunc(np.float32(alpha) * np.float32(float(scale))))
        weight = min(max(weight, 0), FULL)
        if weight > 0x4000:
            weight += 1  # a full weight gives the colour itself
        if not (0 <= x < w and first <= y <= last):
            continue
        p = img[y, x]
        colour = np.array([r, g, b, FULL], dtype=np.int64)
        img[y, x] = (colour * weight + p * (0x8000 - weight)) >> 15
    img.astype(np.uint16).tofile(dst)


def catrom(args):
    n, m = int(args[0]), int(args[1])
    pts = np.array([float(v) for v in args[2:2 + 2 * n]]).reshape(n, 2)
    basis = 0.5 * np.array([[0, 2, 0, 0], [-1, 0, 1, 0], [2, -5, 4, -1], [-1, 3, -3, 1]], dtype=float)
    for i in range(m):
        t = i * (n - 1) / (m - 0.99999)
        k = int(np.floor(t))
        u = t - k
        idx = np.clip([k - 1, k, k + 1, k + 2], 0, n - 1)
        q = np.array([1, u, u * u, u * u * u]) @ basis @ pts[idx]
        print("%.9g %.9g" % (q[0], q[1]))


def curve(x, a):
    if a - 1 < 0.001:
        return x
    x = min(max(x, 0.0), 1.0)
    b = 1 / a
    d = a - b
    y = (1 / ((1 - x) * d + b) - b) / d
    if a > 50:
        y = y ** (1 + 0.03 * (min(a, 100) - 50))
    return y


def inverse_curve(y, a):
    if a - 1 < 0.001:
        return y
    y = min(max(y, 0.0), 1.0)
    if a > 50:
        y = y ** (1 / (1 + 0.03 * (min(a, 100) - 50)))
    b = 1 / a
    d = a - b
    return float(F(1 - (1 / (y * d + b) - b) / d))


def yuv(args):
    src, dst, a, direction = args[0], args[1], float(args[2]), args[3]
    px = np.fromfile(src, dtype=F).reshape(-1, 4)
    out = np.empty_like(px)
    for i, (c0, c1, c2, alpha) in enumerate(px):
        if direction == "forward":
            luma = F(F(F(0.299) * c0) + F(F(0.587) * c1)) + F(F(0.114) * c2)
            out[i, 0] = F(curve(float(luma), a))
            out[i, 1] = F(F(F(0.5) * c0) - F(F(0.418688) * c1)) - F(F(0.081312) * c2) + F(0.5)
            out[i, 2] = F(F(F(-0.213267) * c0) - F(F(0.418688) * c1)) + F(F(0.617689) * c2) + F(0.5)
        else:
            y = F(inverse_curve(float(c0), a))
            u, v = F(c1 - F(0.5)), F(c2 - F(0.5))
            out[i, 0] = np.clip(y + F(F(1.402) * u), 0, 1)
            out[i, 1] = np.clip(F(F(0.996036) * y) - F(F(0.714136) * u) - F(F(0.277836) * v), 0, 1)
            out[i, 2] = np.clip(F(F(1.020408) * y) + F(F(1.430612) * v), 0, 1)
        out[i, 3] = alpha
    out.tofile(dst)


def main():
    commands = {"points": points, "catrom": catrom, "yuv": yuv}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.stderr.write(__doc__)
        return 2
    commands[sys.argv[1]](sys.argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main())
