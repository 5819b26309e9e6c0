#!/usr/bin/python3
"""Our estimator beside OpenCV's on the same synthetic pairs.

Usage: flow_bench.py BENCH_FLOW [--runs N] [--json FILE]

bench_flow writes its frames and ground truths (noise of one grey level;
large motions on a coarse texture with a natural spectrum, a quarter of
them on a finer texture, named fine-...; and small shifts of either
texture, named fine-shift-... and coarse-shift-...); this script runs
bench_flow with all processors, then OpenCV's Farneback with winsize 21, 5
iterations, poly_n 7 and poly_sigma 1.5 on 5 levels (the row
"farneback(21,5,7,1.5)"), and DIS at its medium preset, on the same frames
with the same number of threads. Three tables:

- the request block's defaults, forward only (one direction, as each peer
  computes), beside the peers and the cheaper Farneback with winsize 15, 3
  iterations, poly_n 5, poly_sigma 1.2 on 3 levels ("farneback(15,3,5,1.2)");
- the flow plug-ins' tuning presets (Test, Fast, Good, Best: the block the
  plug-ins send, both directions) on the six headline scenes at full HD,
  beside the peers run both ways;
- small shifts (0.5 to 10 px) of the fine and the coarse texture at Test
  (what the plug-ins ship with) and Best, beside the peers run both ways,
  with the mean error along the true motion (negative: the flow falls
  short) beside the endpoint error.

Then our estimator alone at Test and Fast on the full-HD shift at 1, 2, 4
and 8 threads. Each row gives the average endpoint error (pixels) and
seconds per pair (the fastest of its runs, then the slowest). A peer's
time both ways is its fastest run each way added. With --json the rows go
to FILE for the benchmark summary.

Like with like: every estimator is scored on the same pixels against the
same ground truth. Ours gives the forward flow on the second frame's grid
(where each pixel's content came from) and the backward flow on the
first's; OpenCV's estimators run from the second frame to the first give
the forward field negated, from the first to the second the backward one.
Both sides take N runs (3 by default), each warm, in its own process; rows
whose runs take seconds (Good, Best) take at most 3, the shifts (there for
their error, which is the same in every run) and the thread rows at most 2.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

MARGIN = 16  # as bench_flow's flow_error

PRESETS = ("Test", "Fast", "Good", "Best")
THREAD_COUNTS = (1, 2, 4, 8)
THREAD_ROWS = ("Test/translation/1920x1080", "Fast/translation/1920x1080")

FARNEBACK = "farneback(21,5,7,1.5)"
FARNEBACK_CHEAP = "farneback(15,3,5,1.2)"
DIS = "dis-medium"
HEADLINE_PEERS = (FARNEBACK, FARNEBACK_CHEAP, DIS)
TUNED_PEERS = (FARNEBACK, DIS)


def is_shift(scene):
    return "-shift-" in scene


def runs_groups(runs):
    """The processes bench_flow runs in: (filter, runs) each; every row
    falls in exactly one."""
    headline = r"[^/]*(translation|rotation\+zoom|two-layers)/"
    return [(rf"^(defaults|Test|Fast)/{headline}", runs),
            (rf"^(Good|Best)/{headline}", min(runs, 3)),
            (r"^[^/]+/[^/]*-shift-", min(runs, 2))]


def flow_error(flow, gt, valid):
    """Average endpoint error and average error along the true motion (of
    the pixels that move), over the valid interior, as bench_flow's."""
    eu = flow[..., 0] - gt[..., 0]
    ev = flow[..., 1] - gt[..., 1]
    inner = np.zeros(eu.shape, bool)
    inner[MARGIN:-MARGIN, MARGIN:-MARGIN] = True
    inner &= valid
    length = np.hypot(gt[..., 0], gt[..., 1])
    moving = inner & (length > 0)
    along = (eu * gt[..., 0] + ev * gt[..., 1])[moving] / length[moving]
    return float(np.hypot(eu, ev)[inner].mean()), float(along.mean()) if along.size else 0.0


def load(frames, scene, size):
    w, h = (int(v) for v in size.split("x"))
    base = os.path.join(frames, f"{scene}_{size}")
    f1 = cv2.imread(base + "_1.pgm", cv2.IMREAD_GRAYSCALE)
    f2 = cv2.imread(base + "_2.pgm", cv2.IMREAD_GRAYSCALE)
    truths = {}
    for grid in ("1", "2"):
        gt = np.fromfile(base + f"_gt{grid}.f32", np.float32).reshape(h, w, 2)
        valid = np.fromfile(base + f"_valid{grid}.u8", np.uint8).reshape(h, w) != 0
        truths[grid] = (gt, valid)
    return f1, f2, truths


def timed(fn, runs):
    """The result of the last run, and the fastest and slowest times; a
    first, untimed run warms the peer up, as bench_flow's warm-up run does
    ours."""
    times = []
    result = fn()
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return result, min(times), max(times)


def peer_function(name):
    if name == FARNEBACK:
        return lambda a, b: cv2.calcOpticalFlowFarneback(a, b, None, 0.5, 5, 21, 5, 7, 1.5, 0)
    if name == FARNEBACK_CHEAP:
        return lambda a, b: cv2.calcOpticalFlowFarneback(a, b, None, 0.5, 3, 15, 3, 5, 1.2, 0)
    return lambda a, b: cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM).calc(a, b, None)


def run_peer(name, f1, f2, truths, runs, both):
    """One peer on one pair: forward (second frame to first, negated), and
    with `both` both ways too; None for what was not run."""
    fn = peer_function(name)
    flow, s, s_max = timed(lambda: fn(f2, f1), runs)
    aee, along = flow_error(-flow, *truths["2"])
    result = {"forward": {"aee": aee, "along": along, "s": s, "s_max": s_max}, "both": None}
    if both:
        flow, bs, bs_max = timed(lambda: fn(f1, f2), runs)
        aee_bwd, along_bwd = flow_error(-flow, *truths["1"])
        result["both"] = both_ways(aee, along, aee_bwd, along_bwd, s + bs, s_max + bs_max)
    return result


def both_ways(aee_fwd, along_fwd, aee_bwd, along_bwd, s, s_max):
    """A side's figures both ways: each direction's error, their mean, and
    the time of both."""
    return {"aee_fwd": aee_fwd, "aee_bwd": aee_bwd, "aee": (aee_fwd + aee_bwd) / 2,
            "along_fwd": along_fwd, "along_bwd": along_bwd, "along": (along_fwd + along_bwd) / 2,
            "s": s, "s_max": s_max}


def ours(binary, threads, runs, pattern):
    """SETTING/SCENE/SIZE -> our figures over the runs of the rows that
    match `pattern`, in bench_flow's order."""
    run = subprocess.run([binary, "--threads", str(threads), "--benchmark_format=json",
                          "--benchmark_min_time=0.5", f"--benchmark_repetitions={runs}",
                          f"--benchmark_filter={pattern}"],
                         capture_output=True, text=True, check=True)
    rows = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = "/".join(b["name"].split("/")[:3])
        seconds = b["real_time"] / 1000.0 if b["time_unit"] == "ms" else b["real_time"]
        row = rows.setdefault(name, {"times": [], "counters": b})
        row["times"].append(seconds)
    figures = {}
    for name, row in rows.items():
        c, times = row["counters"], row["times"]
        if c.get("directions") == 2:
            mine = both_ways(c["AEE"], c["along"], c["AEE_bwd"], c["along_bwd"], min(times), max(times))
        else:
            mine = {"aee": c["AEE"], "along": c["along"], "s": min(times), "s_max": max(times)}
        mine["runs"] = len(times)
        mine["params"] = {k: int(c[k]) for k in ("finest_level", "iterations", "stages", "directions")}
        figures[name] = mine
    return figures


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


def table(title, head, lines):
    print()
    print(title)
    print(head)
    print("-" * len(head))
    for line in lines:
        print(line)


def main():
    args = arguments(sys.argv[1:])
    if args is None:
        print(__doc__)
        return 2
    binary, runs, out = args
    threads = os.cpu_count() or 1
    cv2.setNumThreads(threads)
    with tempfile.TemporaryDirectory() as frames:
        subprocess.run([binary, "--write-frames", frames], check=True)
        mine = {}
        for pattern, n in runs_groups(runs):
            mine.update(ours(binary, threads, n, pattern))
        # Each pair's peers once: forward for the defaults' rows, both ways
        # for the tuned ones.
        pairs = {}
        for name in mine:
            setting, scene, size = name.split("/")
            both = setting != "defaults"
            need = pairs.setdefault((scene, size), {"both": False, "peers": set()})
            need["both"] |= both
            need["peers"] |= set(TUNED_PEERS if both else HEADLINE_PEERS)
        peers = {}
        for (scene, size), need in pairs.items():
            f1, f2, truths = load(frames, scene, size)
            for name in sorted(need["peers"]):
                peers[(scene, size, name)] = run_peer(name, f1, f2, truths, runs,
                                                      need["both"] and name in TUNED_PEERS)
    scaling = []
    for row in THREAD_ROWS:
        by_threads = {}
        for n in THREAD_COUNTS:
            figures = ours(binary, n, min(runs, 2), "^" + re.escape(row) + "/").get(row)
            if figures:
                by_threads[str(n)] = {"s": figures["s"], "s_max": figures["s_max"], "runs": figures["runs"]}
        setting, scene, size = row.split("/")
        scaling.append({"setting": setting, "scene": scene, "size": size, "by_threads": by_threads})

    headline, tuned = [], []
    for name, figures in mine.items():
        setting, scene, size = name.split("/")
        row = {"setting": setting, "scene": scene, "size": size, "params": figures.pop("params"),
               "ours": figures, "peers": {}}
        for peer in (HEADLINE_PEERS if setting == "defaults" else TUNED_PEERS):
            result = peers.get((scene, size, peer))
            if result:
                row["peers"][peer] = result["forward" if setting == "defaults" else "both"]
        (headline if setting == "defaults" else tuned).append(row)

    print_tables(headline, tuned, scaling, threads, runs)
    if out:
        with open(out, "w") as f:
            json.dump({"threads": threads, "runs": runs, "rows": headline, "tuned": tuned,
                       "scaling": scaling}, f, indent=1)
    return 0


def print_tables(headline, tuned, scaling, threads, runs):
    head = (f"{'scene':<20}{'size':>10}  {'ours AEE':>9}{'s':>7}{'max s':>7}  {'peer':<22}{'AEE':>7}"
            f"{'s':>7}{'max s':>7}  {'AEE ratio':>9}{'time ratio':>11}")
    lines, verdicts = [], []
    for r in headline:
        m = r["ours"]
        beaten_by = []
        for name, p in r["peers"].items():
            lines.append(f"{r['scene']:<20}{r['size']:>10}  {m['aee']:>9.3f}{m['s']:>7.3f}{m['s_max']:>7.3f}  "
                         f"{name:<22}{p['aee']:>7.3f}{p['s']:>7.3f}{p['s_max']:>7.3f}  "
                         f"{m['aee'] / p['aee']:>9.2f}{m['s'] / p['s']:>11.2f}")
            if p["aee"] <= m["aee"] and name != FARNEBACK_CHEAP:
                beaten_by.append(name)
        if FARNEBACK in r["peers"]:
            verdicts.append(f"{r['scene']:<20}{r['size']:>10}: "
                            + ("below every peer" if not beaten_by else "not below " + ", ".join(beaten_by))
                            + f"; time {m['s'] / r['peers'][FARNEBACK]['s']:.2f}x Farneback(21,5,7,1.5)'s")
    table(f"dense flow, request-block defaults but forward only (one direction, as each peer), {threads} "
          f"threads, noise sigma 1, {runs} runs (fastest, slowest); error in px over the same pixels for "
          f"every estimator", head, lines)
    print()
    print("goal: error below Farneback(21,5,7,1.5) and DIS medium, time at most Farneback's")
    for v in verdicts:
        print(v)

    head = (f"{'setting':<8}{'scene':<22}{'size':>10}  {'AEE':>7}{'along':>8}{'s':>8}{'max s':>8}  "
            f"{'peer':<22}{'AEE':>7}{'along':>8}{'s':>8}{'max s':>8}")
    for title, rows in (
            (f"dense flow at the plug-ins' tuning presets, both directions (error: mean of the two), "
             f"{threads} threads; peers both ways (time: fastest each way, added)",
             [r for r in tuned if not is_shift(r["scene"])]),
            ("small shifts along (2, -1): error along the true motion beside the endpoint error, both "
             "directions", [r for r in tuned if is_shift(r["scene"])])):
        lines = []
        for r in sorted(rows, key=lambda r: PRESETS.index(r["setting"])):
            m = r["ours"]
            for name, p in r["peers"].items():
                lines.append(f"{r['setting']:<8}{r['scene']:<22}{r['size']:>10}  {m['aee']:>7.3f}"
                             f"{m['along']:>+8.3f}{m['s']:>8.3f}{m['s_max']:>8.3f}  {name:<22}{p['aee']:>7.3f}"
                             f"{p['along']:>+8.3f}{p['s']:>8.3f}{p['s_max']:>8.3f}")
        table(title, head, lines)

    print()
    print("our estimator alone, both directions, by threads (fastest s; speed-up over 1 thread)")
    for r in scaling:
        one = r["by_threads"].get("1")
        parts = [f"{n}: {v['s']:.3f} s" + (f" ({one['s'] / v['s']:.2f}x)" if one else "")
                 for n, v in r["by_threads"].items()]
        print(f"  {r['setting']} {r['scene']} {r['size']}: " + ", ".join(parts))


if __name__ == "__main__":
    sys.exit(main())
