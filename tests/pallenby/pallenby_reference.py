#!/usr/bin/python3
"""Independent models of the lens correction, from host frames to host frames.

  pallenby_reference.py grid OUT.raw LINES.txt W H DEPTH K1 K2
      A frame of a straight grid as seen through the lens (K1, K2, centre at
      the frame centre): pixel q shows the grid at model(q). LINES.txt gets
      points along four of the grid's bent lines, in frame pixels, one line
      a paragraph.

  pallenby_reference.py smooth OUT.raw W H DEPTH
      A smooth frame of gradients and waves for resampling comparisons.

  pallenby_reference.py remap IN.raw OUT.raw MASK.raw W H DEPTH K1 K2 XC YC SQ CX CY MODE SAMPLING MAGNIFY
      The effect's result by OpenCV's remap through the address map of the
      model (Newton inverse for Remove and Auto Remove, the model itself for
      Add), then the magnification about the frame centre. CX, CY in percent,
      MODE and SAMPLING as the lists hold them (0-based; sampling 0 nearest,
      1 linear). MASK.raw gets one byte a pixel: 1 where the comparison is
      exact to the rule (the sample lies inside the frame or far outside it;
      the one-pixel band around the border rounds differently between
      OpenCV and the effect).

Frames are raw host frames: rows bottom first, 3 channels, 8-bit bytes or
12-bit values in the top of 16-bit words with the host's own low bits.
"""
import sys

import cv2
import numpy as np

f32 = np.float32


def host_low_bits(x, y, c):
    return (x + 2 * y + 5 * c) & 0xF


def to15(frame, depth):
    frame = frame.astype(np.int64)
    if depth == 8:
        return (frame << 7) | (frame >> 1)
    v = frame >> 4
    return (v << 3) | (v >> 9)


def from15(v15, depth):
    h, w, _ = v15.shape
    if depth == 8:
        return np.minimum(v15 >> 7, 255).astype(np.uint8)
    t = np.where(v15 >= 32760, 4095, v15 >> 3)
    low = np.fromfunction(lambda y, x, c: host_low_bits(x, y, c), (h, w, 3), dtype=np.int64)
    return ((t << 4) | low).astype(np.uint16)


def read_frame(path, w, h, depth):
    dtype = np.uint8 if depth == 8 else np.uint16
    return np.fromfile(path, dtype=dtype).reshape(h, w, 3)


def write_15(v15, depth, path):
    from15(np.clip(v15, 0, 32767).astype(np.int64), depth).tofile(path)


class Lens:
    """The model with the effect's float members, computed in double."""

    def __init__(self, w, h, k1, k2, xc=0.0, yc=0.0, sq=1.0, cxp=50.0, cyp=50.0):
        self.k1, self.k2 = float(f32(k1)), float(f32(k2))
        self.cx = 1.0 + float(f32(xc))
        self.cy = 1.0 + float(f32(yc))
        self.q = float(f32(sq))
        # The centre: percent as the host holds it (float), / 100 in double,
        # times the size, kept as float.
        self.px = float(f32(w * (float(f32(cxp)) / 100.0)))
        self.py = float(f32(h * (float(f32(cyp)) / 100.0)))
        self.r = np.sqrt(w * w / 4.0 + h * h / 4.0)

    def model(self, u, v):
        a1, a2, q, cx, cy = self.k1, self.k2, self.q, self.cx, self.cy
        u2, v2 = u * u, v * v
        r2 = u2 + v2
        du = u + (a1 * u2 + cx * a1 * v2 + a2 * r2 * r2) * u
        dv = v + ((a1 / q) * u2 + cy * (a1 / q) * v2 + (a2 / q) * r2 * r2) * v
        return du, dv

    def jacobian_inverse(self, u, v):
        a1, a2, q, cx, cy = self.k1, self.k2, self.q, self.cx, self.cy
        u2, v2 = u * u, v * v
        u4, v4 = u2 * u2, v2 * v2
        e, f = a1 / q, a2 / q
        a11 = 1 + 3 * a1 * u2 + a1 * cx * v2 + 5 * a2 * u4 + a2 * v4 + 6 * a2 * u2 * v2
        a12 = 2 * a1 * cx * u * v + 4 * a2 * u * v2 * v + 4 * a2 * u2 * u * v
        a21 = 2 * e * u * v + 4 * f * u2 * u * v + 4 * f * u * v2 * v
        a22 = 1 + e * u2 + 3 * cy * e * v2 + f * u4 + 5 * f * v4 + 6 * f * u2 * v2
        det = a11 * a22 - a12 * a21
        ok = np.abs(det) >= 1e-10
        safe = np.where(ok, det, 1.0)
        return ok, a22 / safe, -a12 / safe, -a21 / safe, a11 / safe

    def start(self, a, b):
        a1, a2, q, cx, cy = self.k1, self.k2, self.q, self.cx, self.cy
        m, e = cx * a1, a1 / q
        h = cy * e
        a_2, b_2 = a * a, b * b
        pu = a * (1 - a1 * a_2 - m * b_2 + (3 * a1 * a1 - a2) * a_2 * a_2
                  + (4 * a1 * a1 * cx + 2 * m * e - 2 * a2) * a_2 * b_2 + (2 * m * h + m * m - a2) * b_2 * b_2)
        pv = b * (1 - e * a_2 - h * b_2 + (3 * h * h - a2 / q) * b_2 * b_2
                  + (4 * e * h + 2 * m * e - 2 * a2) * a_2 * b_2 + (2 * a1 * e + e * e - a2 / q) * a_2 * a_2)
        return pu, pv

    def forward_pixels(self, x, y):
        du, dv = self.model((x - self.px) / self.r, (y - self.py) / self.r)
        return du * self.r + self.px, dv * self.r + self.py

    def inverse_pixels(self, x, y):
        """Newton from the series start: (x, y, ok); ok false where the
        Jacobian turned singular or 50 updates did not settle."""
        a = (x - self.px) / self.r
        b = (y - self.py) / self.r
        pu, pv = self.start(a, b)
        settled = np.zeros(a.shape, dtype=bool)
        failed = np.zeros(a.shape, dtype=bool)
        for _ in range(50):
            live = ~(settled | failed)
            if not live.any():
                break
            du, dv = self.model(pu, pv)
            ok, ia, ib, ic, id_ = self.jacobian_inverse(pu, pv)
            failed |= live & ~ok
            live &= ok
            eu, ev = du - a, dv - b
            su, sv = ia * eu + ib * ev, ic * eu + id_ * ev
            done = live & (np.abs(su) < 1e-6) & (np.abs(sv) < 1e-6)
            settled |= done
            step = live & ~done
            pu = np.where(step, pu - su, pu)
            pv = np.where(step, pv - sv, pv)
        return pu * self.r + self.px, pv * self.r + self.py, settled


def grid(args):
    out, lines_path = args[0], args[1]
    w, h, depth = int(args[2]), int(args[3]), int(args[4])
    lens = Lens(w, h, float(args[5]), float(args[6]))
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
    gx, gy = lens.forward_pixels(xs, ys)
    # Dark lines two pixels wide every `step` pixels of the straight grid.
    step = w / 8.0
    dx = np.abs((gx - step / 2) % step - step / 2)
    dy = np.abs((gy - step / 2) % step - step / 2)
    d = np.minimum(dx, dy)
    value = 0.85 - 0.7 * np.exp(-d * d / 2.0)
    v15 = np.round(value * 32767).astype(np.int64)
    write_15(np.repeat(v15[:, :, None], 3, axis=2), depth, out)

    # Two vertical and two horizontal grid lines away from the centre, where
    # the lens bends them most; ten points each.
    with open(lines_path, "w") as f:
        for vertical, k in ((True, 1), (True, 6), (False, 1), (False, 4)):
            t = np.linspace(0.12, 0.88, 10) * (h if vertical else w)
            c = np.full_like(t, k * step)
            sx, sy = (c, t) if vertical else (t, c)
            qx, qy, ok = lens.inverse_pixels(sx, sy)
            assert ok.all()
            for x, y in zip(qx, qy):
                f.write("%.6f %.6f\n" % (x, y))
            f.write("\n")
    return 0


def smooth(args):
    out = args[0]
    w, h, depth = int(args[1]), int(args[2]), int(args[3])
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
    r = 0.5 + 0.4 * np.sin(xs / 7.0) * np.cos(ys / 9.0)
    g = 0.1 + 0.8 * xs / w
    b = 0.2 + 0.6 * ys / h * (0.5 + 0.5 * np.cos((xs + ys) / 11.0))
    v15 = np.round(np.stack([r, g, b], axis=2) * 32767).astype(np.int64)
    write_15(v15, depth, out)
    return 0


def remap(args):
    src, out, mask_path = args[0], args[1], args[2]
    w, h, depth = int(args[3]), int(args[4]), int(args[5])
    k1, k2, xc, yc, sq, cxp, cyp = (float(a) for a in args[6:13])
    mode, sampling, magnify = int(args[13]) + 1, int(args[14]), float(f32(float(args[15])))
    lens = Lens(w, h, k1, k2, xc, yc, sq, cxp, cyp)
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
    if mode == 2:
        mx, my = lens.forward_pixels(xs, ys)
    else:
        mx, my, ok = lens.inverse_pixels(xs, ys)
        # A failed inverse reads the input's corner pixel.
        mx, my = np.where(ok, mx, 0.0), np.where(ok, my, 0.0)
    mx, my = mx.astype(np.float32), my.astype(np.float32)

    interpolation = cv2.INTER_NEAREST if sampling == 0 else cv2.INTER_LINEAR
    v15 = to15(read_frame(src, w, h, depth), depth).astype(np.uint16)
    res = cv2.remap(v15, mx, my, interpolation, borderMode=cv2.BORDER_CONSTANT, borderValue=0)

    def exact(x, y):
        inside = (x >= 0) & (x <= w - 1) & (y >= 0) & (y <= h - 1)
        far = (x < -2) | (x > w + 1) | (y < -2) | (y > h + 1)
        return inside | far

    mask = exact(mx, my)
    if abs(magnify - 1.0) > 0.01:
        # Scaling by m about the frame centre, sampled through its inverse.
        nx = (w / 2.0 + (xs - w / 2.0) / magnify).astype(np.float32)
        ny = (h / 2.0 + (ys - h / 2.0) / magnify).astype(np.float32)
        res = cv2.remap(res, nx, ny, interpolation, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
        ix = np.clip(np.rint(nx).astype(int), 0, w - 1)
        iy = np.clip(np.rint(ny).astype(int), 0, h - 1)
        mask = exact(nx, ny) & mask[iy, ix]
    write_15(res.astype(np.int64), depth, out)
    mask.astype(np.uint8).tofile(mask_path)
    return 0


def main():
    commands = {"grid": grid, "smooth": smooth, "remap": remap}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.stderr.write(__doc__)
        return 2
    return commands[sys.argv[1]](sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
