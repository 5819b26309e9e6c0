#!/usr/bin/python3
"""Our estimator beside OpenCV's on the same synthetic pairs.

Usage: flow_bench.py BENCH_FLOW [--quick]

bench_flow writes its frames and ground truths; this script runs bench_flow
at one thread and at all processors (its processor count is fixed once per
process), then OpenCV's Farneback, DIS and, where the contrib module is
present, dual TV-L1 on the same frames at the same thread counts, and prints
one table: average endpoint error (pixels, interior only) and seconds per
pair. --quick leaves TV-L1 out at 1920x1080, where it takes many seconds.

Ours runs twice: with the request block's defaults (the full-size level is
not relaxed) and with a fine setting (full-size level relaxed, five stages,
bicubic warps). Ours gives forward flow on the second frame's grid (where each pixel's
content came from); OpenCV's on the first frame's grid (where it goes). Each
is scored against the ground truth of its own grid.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

SCENES = ["translation", "rotation+zoom", "regions-apart"]
SIZES = [(640, 480), (1920, 1080)]
MARGIN = 16  # as bench_flow's endpoint_error


def aee(flow, gt, valid=None):
    err = np.hypot(flow[..., 0] - gt[..., 0], flow[..., 1] - gt[..., 1])
    inner = np.zeros(err.shape, bool)
    inner[MARGIN:-MARGIN, MARGIN:-MARGIN] = True
    if valid is not None:
        inner &= valid
    return float(err[inner].mean())


def load(frames, scene, w, h):
    base = os.path.join(frames, f"{scene}_{w}x{h}")
    f1 = cv2.imread(base + "_1.pgm", cv2.IMREAD_GRAYSCALE)
    f2 = cv2.imread(base + "_2.pgm", cv2.IMREAD_GRAYSCALE)
    gt1 = np.fromfile(base + "_gt1.f32", np.float32).reshape(h, w, 2)
    return f1, f2, gt1


def timed(fn, runs):
    best = None
    result = None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return result, best


def peers(quick, w):
    out = [
        ("opencv-farneback",
         lambda a, b: cv2.calcOpticalFlowFarneback(a, b, None, 0.5, 5, 15, 3, 5, 1.2, 0), 3),
        ("opencv-dis-medium",
         lambda a, b: cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM).calc(a, b, None), 3),
    ]
    if hasattr(cv2, "optflow") and not (quick and w > 1000):
        out.append(("opencv-tvl1",
                    lambda a, b: cv2.optflow.DualTVL1OpticalFlow_create().calc(a, b, None), 1))
    return out


def ours(binary, threads):
    run = subprocess.run([binary, "--threads", str(threads), "--benchmark_format=json",
                          "--benchmark_min_time=1"],
                         capture_output=True, text=True, check=True)
    rows = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        name = b["name"].split("/")
        scene, size = name[1], name[2]
        seconds = b["real_time"] / 1000.0 if b["time_unit"] == "ms" else b["real_time"]
        rows[(name[0], scene, size)] = (b["AEE"], seconds)
    return rows


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    quick = "--quick" in sys.argv[2:]
    threads_all = os.cpu_count() or 1
    thread_counts = sorted({1, threads_all})
    table = []
    with tempfile.TemporaryDirectory() as frames:
        subprocess.run([binary, "--write-frames", frames], check=True)
        for threads in thread_counts:
            mine = ours(binary, threads)
            cv2.setNumThreads(threads)
            for w, h in SIZES:
                for scene in SCENES:
                    size = f"{w}x{h}"
                    f1, f2, gt1 = load(frames, scene, w, h)
                    for setting in ("ours", "ours-fine"):
                        a, s = mine[(setting, scene, size)]
                        table.append((scene, size, threads, setting, a, s))
                    for name, fn, runs in peers(quick, w):
                        flow, s = timed(lambda: fn(f1, f2), runs)
                        table.append((scene, size, threads, name, aee(flow, gt1), s))
    print()
    print(f"{'scene':<15}{'size':>11}{'threads':>9}  {'method':<20}{'AEE px':>9}{'s/pair':>10}")
    print("-" * 74)
    for scene, size, threads, name, a, s in table:
        print(f"{scene:<15}{size:>11}{threads:>9}  {name:<20}{a:>9.4f}{s:>10.3f}")
    # The goal: more accurate than every peer, no slower than Farneback.
    print()
    for key in sorted({(r[0], r[1], r[2]) for r in table}):
        rows = [r for r in table if (r[0], r[1], r[2]) == key]
        others = [r for r in rows if not r[3].startswith("ours")]
        farneback = next((r for r in others if r[3] == "opencv-farneback"), None)
        for me in (r for r in rows if r[3].startswith("ours")):
            beaten = [r[3] for r in others if r[4] <= me[4]]
            speed = me[5] / farneback[5] if farneback else float("nan")
            verdict = "most accurate" if not beaten else "less accurate than " + ", ".join(beaten)
            print(f"{key[0]:<15}{key[1]:>11}{key[2]:>4} threads {me[3]:<10}: {verdict}; "
                  f"time {speed:.2f}x Farneback's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
