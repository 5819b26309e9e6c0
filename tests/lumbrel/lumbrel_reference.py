#!/usr/bin/python3
"""An independent model of the defocus, from a host frame to a host frame:
the host's 8-bit or 12-bit pixels to 16-bit samples, luma and two chroma
planes with the luma stretched by the Bright Emphasis, each plane convolved
with the normalised point-spread function by scipy.signal.fftconvolve over
the frame extended by its edge pixels, the luma stretched back, RGB rounded
to 16 bits and returned at the host's depth.

usage:
  lumbrel_reference.py IN.raw OUT.raw W H DEPTH EMPHASIS psf PSF.raw
      the PSF as an 8-bit raster of the frame's size
  lumbrel_reference.py IN.raw OUT.raw W H DEPTH EMPHASIS spread SPREAD.raw CX CY R1 R2
      the PSF cut out of the Spread frame around the centre (CX, CY in
      percent of the frame) and faded from radius min(R1, R2) to max(R1, R2)
      (percent of half the width)

Rows are in the host buffer's order throughout (row 0 at the bottom), as
are the PSF raster's; the PSF's origin is pixel (W // 2, H // 2).
"""
import sys

import numpy as np
from scipy import signal

f32 = np.float32


def host_low_bits(x, y, c):
    return (x + 2 * y + 5 * c) & 0xF


def read_v15(path, w, h, depth):
    if depth == 8:
        frame = np.fromfile(path, dtype=np.uint8).reshape(h, w, 3).astype(np.int64)
        return (frame << 7) | (frame >> 1)
    frame = np.fromfile(path, dtype=np.uint16).reshape(h, w, 3).astype(np.int64)
    v = frame >> 4
    return (v << 3) | (v >> 9)


def spread_psf(v15, w, h, cx_pct, cy_pct, r1_pct, r2_pct):
    """The Spread picture's first channel (top 8 of 16 bits) around the
    centre, kept inside the inner radius and faded out linearly to the outer
    one, moved so that the centre lands on (w / 2, h / 2)."""
    cx = int(float(f32(cx_pct)) / 100.0 * w + 0.5)
    cy = int(float(f32(cy_pct)) / 100.0 * h + 0.5)
    r1 = f32(float(f32(r1_pct)) / 100.0 * w * 0.5)
    r2 = f32(float(f32(r2_pct)) / 100.0 * w * 0.5)
    inner, outer = min(r1, r2), max(r1, r2)
    soft = max(f32(outer - inner), f32(1.0))
    top = (v15[:, :, 0] << 1) >> 8
    ys, xs = np.mgrid[0:h, 0:w]
    dx = (xs - cx).astype(f32)
    dy = (ys - cy).astype(f32)
    d = np.sqrt(dx * dx + dy * dy)
    weight = f32(1.0) - np.clip((d - inner) / soft, f32(0.0), f32(1.0))
    values = (top.astype(f32) * weight).astype(np.int64)
    raster = np.zeros((h, w), dtype=np.int64)
    ry, rx = h // 2 + ys - cy, w // 2 + xs - cx
    ok = (ry >= 0) & (ry < h) & (rx >= 0) & (rx < w)
    raster[ry[ok], rx[ok]] = values[ok]
    if (raster == raster.flat[0]).all():
        raster[:] = 0
        raster[h // 2, w // 2] = 255
    return raster


def defocus(plane, psf):
    """Plane convolved with psf (origin at pixel (w // 2, h // 2)),
    the plane extended beyond its edges by its edge pixels."""
    h, w = plane.shape
    oy, ox = h // 2, w // 2
    ys, xs = np.nonzero(psf)
    pad = int(max(np.abs(ys - oy).max(), np.abs(xs - ox).max())) + 2
    padded = np.pad(plane, pad, mode="edge")
    full = signal.fftconvolve(padded, psf, mode="full")
    return full[oy + pad:oy + pad + h, ox + pad:ox + pad + w]


def main():
    src, dst = sys.argv[1], sys.argv[2]
    w, h, depth = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    m = float(f32(float(sys.argv[6])))
    kind = sys.argv[7]

    v15 = read_v15(src, w, h, depth)
    if kind == "psf":
        psf = np.fromfile(sys.argv[8], dtype=np.uint8).reshape(h, w).astype(np.float64)
    else:
        spread = read_v15(sys.argv[8], w, h, depth)
        psf = spread_psf(spread, w, h, *(float(v) for v in sys.argv[9:13])).astype(np.float64)
    psf /= psf.sum()

    rgb = (v15 << 1).astype(np.float64) / 65535.0
    r, g, b = rgb[:, :, 0], rgb[:, :, 1], rgb[:, :, 2]
    y = 0.299 * r + 0.587 * g + 0.114 * b
    c1 = 0.5 * r - 0.418688 * g - 0.081312 * b + 0.5
    c2 = -0.213267 * r - 0.418688 * g + 0.617689 * b + 0.5

    emphasis = m >= 1.001
    if emphasis:
        inv_m = 1.0 / m
        d = m - inv_m
        p = 1.0 + 0.03 * (min(m, 500.0) - 50.0)
        y = (1.0 / ((1.0 - np.clip(y, 0, 1)) * d + inv_m) - inv_m) / d
        if m > 50.0:
            y = y ** p

    y, c1, c2 = defocus(y, psf), defocus(c1, psf) - 0.5, defocus(c2, psf) - 0.5
    if emphasis:
        y = np.clip(y, 0, 1)
        if m > 50.0:
            y = y ** (1.0 / p)
        y = 1.0 - (1.0 / (y * d + inv_m) - inv_m) / d

    out = np.stack([y + 1.402 * c1,
                    0.996036 * y - 0.714136 * c1 - 0.277836 * c2,
                    1.020408 * y + 1.430612 * c2], axis=2)
    v16 = (np.clip(out, 0, 1) * 65535.0 + 0.5).astype(np.int64)
    out15 = v16 >> 1

    if depth == 8:
        res = np.minimum(out15 >> 7, 255).astype(np.uint8)
    else:
        t = np.where(out15 >= 32760, 4095, out15 >> 3)
        low = np.fromfunction(lambda yy, xx, cc: host_low_bits(xx, yy, cc), (h, w, 3), dtype=np.int64)
        res = ((t << 4) | low).astype(np.uint16)
    res.tofile(dst)
    return 0


if __name__ == "__main__":
    sys.exit(main())
