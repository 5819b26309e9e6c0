#!/usr/bin/python3
"""The flow part of the demo: sends two frames of the demo clip to a running
orvisk, as a flow-driven plug-in would, and writes what comes back.

usage: demo_flow.py PORT FRAME_A FRAME_B OUTDIR

Writes OUTDIR/flow.png (forward flow as colour: hue is direction, brightness
is speed), OUTDIR/inbetween.png (the frame half-way between the two, warped
along the flow) and prints the flow it measured.
"""
import os
import sys
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "orvisk"))
from orvisk_client import OK, Client  # noqa: E402


def bottom_first(path):
    img = cv2.imread(path, cv2.IMREAD_COLOR)
    if img is None:
        sys.exit("demo_flow: cannot read %s" % path)
    # The service works on images whose row 0 is the bottom row, in R, G, B.
    return np.ascontiguousarray(img[::-1, :, ::-1])


def flow_picture(u, v):
    mag, ang = cv2.cartToPolar(u.astype(np.float32), v.astype(np.float32))
    hsv = np.zeros(u.shape + (3,), np.uint8)
    hsv[..., 0] = (ang * 90 / np.pi).astype(np.uint8)
    hsv[..., 1] = 255
    top = max(float(np.percentile(mag, 99)), 1e-3)
    hsv[..., 2] = np.clip(mag * 255 / top, 0, 255).astype(np.uint8)
    return cv2.cvtColor(hsv, cv2.COLOR_HSV2BGR)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    port, path_a, path_b, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    os.makedirs(out, exist_ok=True)
    a, b = bottom_first(path_a), bottom_first(path_b)
    h, w, _ = a.shape

    started = time.time()
    c = Client(port)
    steps = [("OPEN", c.open(), OK * 3), ("NEW_PAIR", c.new_pair(a, b), OK * 5),
             ("FLOW_SETUP", c.setup(), OK * 3)]
    for name, got, want in steps:
        if got != want:
            sys.exit("demo_flow: %s answered %r" % (name, got))
    seq, polls = c.analyze()
    if seq != OK + OK + b"G" + OK:
        sys.exit("demo_flow: ANALYZE answered %r" % seq)
    seq, flow = c.get_flows()
    if flow is None:
        sys.exit("demo_flow: GET_FLOWS answered %r" % seq)
    seq, mid = c.in_between_at(0.5, 0.5)
    c.close_cmd()
    c.close()
    took = time.time() - started

    u, v = flow[::-1, :, 0], -flow[::-1, :, 1]   # top-first rows, y down
    cv2.imwrite(os.path.join(out, "flow.png"), flow_picture(u, v))
    if mid is not None:
        pic = mid[::-1, :, :3][:, :, ::-1]
        if pic.dtype != np.uint8:
            pic = np.clip(pic, 0, 255).astype(np.uint8)
        cv2.imwrite(os.path.join(out, "inbetween.png"), pic)
    speed = np.hypot(u, v)
    moving = speed > 0.5
    print("  %dx%d pair analysed in %.2f s (%d progress polls)" % (w, h, took, polls))
    print("  %.1f%% of the pixels move; fastest 1%% at %.1f px a frame" %
          (100.0 * moving.mean(), float(np.percentile(speed, 99))))
    if moving.any():
        print("  mean motion of the moving pixels: (%.2f, %.2f) px" %
              (float(u[moving].mean()), float(v[moving].mean())))


if __name__ == "__main__":
    main()
