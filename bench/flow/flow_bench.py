#!/usr/bin/python3
"""Our estimator beside OpenCV's on the same synthetic pairs.

Usage: flow_bench.py BENCH_FLOW [--runs N]

bench_flow writes its frames and ground truths (noise of one grey level,
motion growing with the frame's width); this script runs bench_flow with
all processors and the request block's defaults except the direction
(forward only: each peer computes one direction; the plug-ins' requests
for both directions take about twice the time), then OpenCV's Farneback
at (winsize 21, levels 5, poly_n 7, poly_sigma 1.5) and at the cheaper
(15, 3, 5, 1.2), and DIS at its medium preset, on the same frames with the
same number of threads. It prints one row per estimator and pair: average
endpoint error (pixels) and seconds per pair, and the ratios of ours to
each peer.

Like with like: every estimator is scored on the same pixels against the
same ground truth. Ours gives forward flow on the second frame's grid
(where each pixel's content came from); OpenCV's estimators are run from
the second frame to the first, which gives the same field negated. Both
sides take the minimum time of N runs (3 by default).
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

MARGIN = 16  # as bench_flow's endpoint_error


def aee(flow, gt, valid):
    err = np.hypot(flow[..., 0] - gt[..., 0], flow[..., 1] - gt[..., 1])
    inner = np.zeros(err.shape, bool)
    inner[MARGIN:-MARGIN, MARGIN:-MARGIN] = True
    return float(err[inner & valid].mean())


def load(frames, scene, size):
    w, h = (int(v) for v in size.split("x"))
    base = os.path.join(frames, f"{scene}_{size}")
    f1 = cv2.imread(base + "_1.pgm", cv2.IMREAD_GRAYSCALE)
    f2 = cv2.imread(base + "_2.pgm", cv2.IMREAD_GRAYSCALE)
    gt2 = np.fromfile(base + "_gt2.f32", np.float32).reshape(h, w, 2)
    valid2 = np.fromfile(base + "_valid2.u8", np.uint8).reshape(h, w) != 0
    return f1, f2, gt2, valid2


def timed(fn, runs):
    best = None
    result = None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return result, best


PEERS = [
    ("farneback(21,5,7,1.5)",
     lambda a, b: cv2.calcOpticalFlowFarneback(a, b, None, 0.5, 5, 21, 3, 7, 1.5, 0)),
    ("farneback(15,3,5,1.2)",
     lambda a, b: cv2.calcOpticalFlowFarneback(a, b, None, 0.5, 3, 15, 3, 5, 1.2, 0)),
    ("dis-medium",
     lambda a, b: cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM).calc(a, b, None)),
]


def ours(binary, threads, runs):
    run = subprocess.run([binary, "--threads", str(threads), "--benchmark_format=json",
                          "--benchmark_min_time=0.5", f"--benchmark_repetitions={runs}"],
                         capture_output=True, text=True, check=True)
    rows = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        _, scene, size = b["name"].split("/")[:3]
        seconds = b["real_time"] / 1000.0 if b["time_unit"] == "ms" else b["real_time"]
        old = rows.get((scene, size))
        rows[(scene, size)] = (b["AEE"], seconds if old is None else min(old[1], seconds))
    return rows


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    runs = 3
    if "--runs" in sys.argv[2:]:
        runs = max(1, int(sys.argv[sys.argv.index("--runs") + 1]))
    threads = os.cpu_count() or 1
    cv2.setNumThreads(threads)
    with tempfile.TemporaryDirectory() as frames:
        subprocess.run([binary, "--write-frames", frames], check=True)
        mine = ours(binary, threads, runs)
        print()
        print(f"dense flow, request-block defaults but forward only (one direction, as each peer), "
              f"{threads} threads, noise sigma 1, min of {runs} runs; error in px over the same pixels "
              f"for every estimator")
        head = f"{'scene':<14}{'size':>10}  {'ours AEE':>9}{'s':>7}  {'peer':<22}{'AEE':>7}{'s':>7}" \
               f"  {'AEE ratio':>9}{'time ratio':>11}"
        print(head)
        print("-" * len(head))
        verdicts = []
        for (scene, size), (my_err, my_s) in mine.items():
            f1, f2, gt2, valid2 = load(frames, scene, size)
            beaten_by = []
            farneback_s = None
            for name, fn in PEERS:
                flow, s = timed(lambda: fn(f2, f1), runs)
                err = aee(-flow, gt2, valid2)
                print(f"{scene:<14}{size:>10}  {my_err:>9.3f}{my_s:>7.3f}  {name:<22}{err:>7.3f}"
                      f"{s:>7.3f}  {my_err / err:>9.2f}{my_s / s:>11.2f}")
                if err <= my_err and not name.startswith("farneback(15"):
                    beaten_by.append(name)
                if name.startswith("farneback(21"):
                    farneback_s = s
            verdicts.append(
                f"{scene:<14}{size:>10}: "
                + ("below every peer" if not beaten_by else "not below " + ", ".join(beaten_by))
                + f"; time {my_s / farneback_s:.2f}x Farneback(21,5,7,1.5)'s")
        print()
        print("goal: error below Farneback(21,5,7,1.5) and DIS medium, time at most Farneback's")
        for v in verdicts:
            print(v)
    return 0


if __name__ == "__main__":
    sys.exit(main())
