#!/usr/bin/python3
"""Writes a short synthetic clip for the demo: moving shapes and text over a
gradient, as 8-bit RGB TIFF frames named <out>/<stem>.NNNN.tif from frame 1.

usage: make_demo_clip.py OUTDIR [--frames N] [--size WxH] [--stem NAME]
"""
import argparse
import os
import sys

import cv2
import numpy as np


def frame(number, count, width, height):
    """Frame `number` (from 1, as its file is numbered) of `count`."""
    t = (number - 1) / max(1, count - 1)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    img = np.empty((height, width, 3), np.float32)
    # A slow diagonal gradient, so that the blur has something to smear everywhere.
    img[..., 0] = 40 + 60 * x / width
    img[..., 1] = 30 + 50 * y / height
    img[..., 2] = 90 + 40 * np.sin(6.283 * (x / width + t))
    img = img.astype(np.uint8)
    s = min(width, height)
    # A checkerboard strip crossing the frame.
    cell = max(8, s // 24)
    band = (y // cell + (x + int(t * width)) // cell) % 2 == 0
    rows = (y > height * 0.78) & (y < height * 0.78 + 2 * cell)
    img[band & rows] = (230, 230, 230)
    # Moving shapes (OpenCV colours are BGR; the file is written as BGR too).
    cx = int(width * (0.15 + 0.7 * t))
    cv2.circle(img, (cx, int(height * 0.35)), s // 10, (40, 200, 255), -1, cv2.LINE_AA)
    rx = int(width * (0.8 - 0.6 * t))
    cv2.rectangle(img, (rx - s // 12, int(height * 0.55)), (rx + s // 12, int(height * 0.55) + s // 6),
                  (255, 80, 60), -1, cv2.LINE_AA)
    angle = 360.0 * t
    box = cv2.boxPoints(((width * 0.5, height * 0.5), (s * 0.25, s * 0.04), angle)).astype(np.int32)
    cv2.fillPoly(img, [box], (60, 255, 120), cv2.LINE_AA)
    cv2.putText(img, "KX WENDRAKE %02d" % number, (int(width * 0.05), int(height * 0.12)),
                cv2.FONT_HERSHEY_SIMPLEX, s / 400.0, (255, 255, 255), max(1, s // 200), cv2.LINE_AA)
    return img


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("outdir")
    ap.add_argument("--frames", type=int, default=24)
    ap.add_argument("--size", default="1280x720")
    ap.add_argument("--stem", default="clip")
    a = ap.parse_args()
    try:
        width, height = (int(v) for v in a.size.lower().split("x"))
    except ValueError:
        sys.stderr.write("make_demo_clip: --size takes WxH\n")
        return 2
    if width < 16 or height < 16 or a.frames < 1:
        sys.stderr.write("make_demo_clip: the clip needs at least 16x16 pixels and one frame\n")
        return 2
    os.makedirs(a.outdir, exist_ok=True)
    for i in range(1, a.frames + 1):
        path = os.path.join(a.outdir, "%s.%04d.tif" % (a.stem, i))
        if not cv2.imwrite(path, frame(i, a.frames, width, height)):
            sys.stderr.write("make_demo_clip: cannot write %s\n" % path)
            return 1
    print("wrote %d frames of %dx%d to %s/%s.####.tif" % (a.frames, width, height, a.outdir, a.stem))
    return 0


if __name__ == "__main__":
    sys.exit(main())
