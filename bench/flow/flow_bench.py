#!/usr/bin/python3
"""Our estimator beside OpenCV's on the same synthetic pairs.

Usage: flow_bench.py BENCH_FLOW [--runs N] [--json FILE]

bench_flow writes its frames and ground truths (noise of one grey level,
motion growing with the frame's width; large motions on a texture with a
natural spectrum, and the same scenes with a quarter of the motion on a
finer texture, named fine-...); this script runs bench_flow with all
processors and the request block's defaults except the direction (forward
only: each peer computes one direction; the plug-ins' requests for both
directions take about twice the time), then OpenCV's Farneback with
winsize 21, 5 iterations, poly_n 7 and poly_sigma 1.5 on 5 levels (the row
"farneback(21,5,7,1.5)") and the cheaper winsize 15, 3 iterations, poly_n
5, poly_sigma 1.2 on 3 levels ("farneback(15,3,5,1.2)"), and DIS at its
medium preset, on the same frames with the same number of threads. It
prints one row per estimator and pair: average endpoint error (pixels),
seconds per pair (the fastest of N runs, then the slowest), and the
ratios of ours to each peer, which are taken between the fastest runs.
With --json it also writes the rows to FILE for the benchmark summary.

Like with like: every estimator is scored on the same pixels against the
same ground truth. Ours gives forward flow on the second frame's grid
(where each pixel's content came from); OpenCV's estimators are run from
the second frame to the first, which gives the same field negated. Both
sides take N runs (3 by default), warm, each in its own process.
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
    """The result of the last run, and the fastest and slowest times; a
    first, untimed run warms the peer up, as bench_flow's first iterations
    do ours."""
    times = []
    result = fn()
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return result, min(times), max(times)


PEERS = [
    ("farneback(21,5,7,1.5)",
     lambda a, b: cv2.calcOpticalFlowFarneback(a, b, None, 0.5, 5, 21, 5, 7, 1.5, 0)),
    ("farneback(15,3,5,1.2)",
     lambda a, b: cv2.calcOpticalFlowFarneback(a, b, None, 0.5, 3, 15, 3, 5, 1.2, 0)),
    ("dis-medium",
     lambda a, b: cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM).calc(a, b, None)),
]


def ours(binary, threads, runs):
    """(scene, size) -> (AEE, fastest s, slowest s) over the runs."""
    run = subprocess.run([binary, "--threads", str(threads), "--benchmark_format=json",
                          "--benchmark_min_time=0.5", f"--benchmark_repetitions={runs}"],
                         capture_output=True, text=True, check=True)
    times = {}
    errors = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        _, scene, size = b["name"].split("/")[:3]
        seconds = b["real_time"] / 1000.0 if b["time_unit"] == "ms" else b["real_time"]
        times.setdefault((scene, size), []).append(seconds)
        errors[(scene, size)] = b["AEE"]
    return {k: (errors[k], min(v), max(v)) for k, v in times.items()}


def arguments(argv):
    """BENCH_FLOW, runs and the JSON file; None for anything else, so that
    an option is never passed and ignored."""
    if not argv or argv[0].startswith("-"):
        return None
    binary, runs, out = argv[0], 3, None
    rest = argv[1:]
    while rest:
        if len(rest) < 2 or rest[0] not in ("--runs", "--json"):
            return None
        if rest[0] == "--runs":
            runs = max(1, int(rest[1]))
        else:
            out = rest[1]
        rest = rest[2:]
    return binary, runs, out


def main():
    args = arguments(sys.argv[1:])
    if args is None:
        print(__doc__)
        return 2
    binary, runs, out = args
    threads = os.cpu_count() or 1
    cv2.setNumThreads(threads)
    rows = []
    with tempfile.TemporaryDirectory() as frames:
        subprocess.run([binary, "--write-frames", frames], check=True)
        mine = ours(binary, threads, runs)
        print()
        print(f"dense flow, request-block defaults but forward only (one direction, as each peer), "
              f"{threads} threads, noise sigma 1, {runs} runs (fastest, slowest); error in px over the "
              f"same pixels for every estimator")
        head = f"{'scene':<20}{'size':>10}  {'ours AEE':>9}{'s':>7}{'max s':>7}  {'peer':<22}{'AEE':>7}" \
               f"{'s':>7}{'max s':>7}  {'AEE ratio':>9}{'time ratio':>11}"
        print(head)
        print("-" * len(head))
        verdicts = []
        for (scene, size), (my_err, my_s, my_max) in mine.items():
            f1, f2, gt2, valid2 = load(frames, scene, size)
            beaten_by = []
            farneback_s = None
            row = {"scene": scene, "size": size,
                   "ours": {"aee": my_err, "s": my_s, "s_max": my_max}, "peers": {}}
            for name, fn in PEERS:
                flow, s, s_max = timed(lambda: fn(f2, f1), runs)
                err = aee(-flow, gt2, valid2)
                row["peers"][name] = {"aee": err, "s": s, "s_max": s_max}
                print(f"{scene:<20}{size:>10}  {my_err:>9.3f}{my_s:>7.3f}{my_max:>7.3f}  {name:<22}{err:>7.3f}"
                      f"{s:>7.3f}{s_max:>7.3f}  {my_err / err:>9.2f}{my_s / s:>11.2f}")
                if err <= my_err and not name.startswith("farneback(15"):
                    beaten_by.append(name)
                if name.startswith("farneback(21"):
                    farneback_s = s
            rows.append(row)
            verdicts.append(
                f"{scene:<20}{size:>10}: "
                + ("below every peer" if not beaten_by else "not below " + ", ".join(beaten_by))
                + f"; time {my_s / farneback_s:.2f}x Farneback(21,5,7,1.5)'s")
        print()
        print("goal: error below Farneback(21,5,7,1.5) and DIS medium, time at most Farneback's")
        for v in verdicts:
            print(v)
    if out:
        with open(out, "w") as f:
            json.dump({"threads": threads, "runs": runs, "rows": rows}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
