#!/usr/bin/env python3
"""One table of the figures that matter to users, read from the results of a
`make bench` run: ours, the peer doing the same work, the ratio and the goal.

usage: bench_summary.py RESULTS_DIR

RESULTS_DIR holds each benchmark program's JSON output (<program>.json) and
the flow comparison's printed table (flow.txt). A row whose benchmark did not
run (or is not built) prints "not measured".
"""
import json
import os
import re
import sys


def load(results):
    runs = {}
    for name in os.listdir(results):
        if not name.endswith(".json"):
            continue
        try:
            with open(os.path.join(results, name)) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate" or b.get("error_occurred"):
                continue
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
            runs.setdefault((name[:-5], b["run_name"] if "run_name" in b else b["name"]), []).append(
                (b["real_time"] * scale, b))
    return runs


class Table:
    def __init__(self, runs):
        self.runs = runs
        self.rows = []

    def seconds(self, program, pattern):
        """The fastest run of the first benchmark of `program` whose name
        matches `pattern`, in seconds; None when there is none."""
        best = None
        for (prog, name), values in self.runs.items():
            if prog == program and re.fullmatch(pattern, name):
                t = min(v[0] for v in values)
                best = t if best is None else min(best, t)
        return best

    def counter(self, program, pattern, key):
        """The smallest value of a benchmark's user counter `key` over the
        runs of `program` whose name matches `pattern`; None when none."""
        best = None
        for (prog, name), values in self.runs.items():
            if prog == program and re.fullmatch(pattern, name):
                for _, b in values:
                    if key in b:
                        best = b[key] if best is None else min(best, b[key])
        return best

    def row(self, work, ours, peer, ratio, goal, met):
        self.rows.append((work, ours, peer, ratio, goal, met))

    def show(self):
        head = ("work", "ours", "peer", "ratio", "goal", "met")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(6)]
        line = "  ".join(f"{{:<{w}}}" for w in widths)
        print(line.format(*head))
        print("  ".join("-" * w for w in widths))
        for r in self.rows:
            print(line.format(*r))


def ms(t):
    return "not measured" if t is None else f"{t * 1e3:.1f} ms"


def verdict(ok):
    return "-" if ok is None else ("yes" if ok else "NO")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    results = sys.argv[1]
    t = Table(load(results))

    # Dense flow: the flow comparison's own table, per scene and size.
    flow = {}
    try:
        with open(os.path.join(results, "flow.txt")) as f:
            for line in f:
                p = line.split()
                if len(p) >= 9 and re.fullmatch(r"\d+x\d+", p[1]):
                    flow.setdefault((p[0], p[1]), {"ours": (float(p[2]), float(p[3]))})[p[4]] = (
                        float(p[5]), float(p[6]))
    except OSError:
        pass
    if not flow:
        t.row("dense flow, defaults, 8 threads (AEE px, s)", "not measured", "", "", "below Farneback and DIS",
              "-")
    for (scene, size), v in flow.items():
        my_err, my_s = v["ours"]
        fb = v.get("farneback(21,5,7,1.5)")
        dis = v.get("dis-medium")
        peers = [x for x in (fb, dis) if x]
        ok = bool(peers) and all(my_err < e for e, _ in peers) and (fb is None or my_s <= fb[1])
        t.row(f"dense flow {scene} {size} (AEE px, s)", f"{my_err:.3f}, {my_s:.3f} s",
              f"Farneback {fb[0]:.3f}, {fb[1]:.3f} s; DIS {dis[0]:.3f}, {dis[1]:.3f} s" if fb and dis else "-",
              f"{my_err / fb[0]:.2f} / {my_err / dis[0]:.2f}" if fb and dis else "-",
              "below both, time <= Farneback", verdict(ok))

    # Fluid step, ns per cell.
    cells = 1920 * 1080
    ours = t.seconds("bench_fluid", r"BM_FluidStep/w:1920/h:1080/threads:0.*")
    peer = t.seconds("bench_fluid", r"BM_StableFluidsPeer/w:1920/h:1080/sweeps:20.*")
    t.row("fluid step 1920x1080, 8 threads (ns/cell)",
          "not measured" if ours is None else f"{ours / cells * 1e9:.0f}",
          "not measured" if peer is None else f"{peer / cells * 1e9:.0f} (stable fluids, 20 sweeps, 1 thread)",
          f"{ours / peer:.2f}" if ours and peer else "-", "<= 100 ns/cell",
          verdict(None if ours is None else ours / cells * 1e9 <= 100))

    # The service's overhead over the estimator alone.
    # One benchmark alternates the two and keeps the best of each.
    ours = t.counter("bench_orvisk", r"BM_ServiceOverhead1080p.*", "end_to_end_s")
    peer = t.counter("bench_orvisk", r"BM_ServiceOverhead1080p.*", "estimator_s")
    t.row("orvisk end to end vs estimator, 1080p both ways", ms(ours), ms(peer) + " (estimator alone)",
          f"+{(ours / peer - 1) * 100:.0f} %" if ours and peer else "-", "+10 % at most",
          verdict(None if not (ours and peer) else ours <= 1.1 * peer))

    # Host frames in and out, as the glue does them, beside plain copies of
    # the same host bytes over the same 8 workers; warm (one frame pair, left
    # in the cache by the frame before) and cold (four pairs taken in turn,
    # beyond the last-level cache).
    for depth in (8, 12):
        for sets, state in ((1, "warm"), (4, "cold")):
            ours = t.seconds("bench_host", rf"BM_GlueFrameInOut/depth:{depth}/threads:8/sets:{sets}.*")
            peer = t.seconds("bench_host", rf"BM_MemcpyHostFrameWorkers/depth:{depth}/threads:8/sets:{sets}.*")
            t.row(f"host frame import+export 2048x1556 {depth}-bit, 8 workers, {state}",
                  "not measured" if ours is None else f"{ours * 1e3:.2f} ms",
                  "not measured" if peer is None else f"{peer * 1e3:.2f} ms (memcpy, 8 workers)",
                  f"{ours / peer:.1f}x" if ours and peer else "-", "<= 3x memcpy",
                  verdict(None if not (ours and peer) else ours <= 3 * peer))

    # Plug-in frames, one thread to all.
    for label, program, one, many in (
            ("Kx-Lumbrel 1080p, circle 3", "bench_lumbrel", r"BM_Lumbrel/0/3/1/.*", r"BM_Lumbrel/0/3/0/.*"),
            ("Kx-Flare 1080p, light map only", "bench_flare", r"BM_Flare/1/1/.*", r"BM_Flare/1/0/.*"),
            ("Kx-Flare 1080p, whole effect", "bench_flare", r"BM_Flare/0/1/.*", r"BM_Flare/0/0/.*")):
        a, b = t.seconds(program, one), t.seconds(program, many)
        threads = os.cpu_count() or 1
        t.row(f"{label}, 1 -> {threads} threads", f"{ms(a)} -> {ms(b)}", "-",
              f"{a / b:.2f}x" if a and b else "-", f">= {0.8 * threads:.1f}x",
              verdict(None if not (a and b) else a / b >= 0.8 * threads))

    # Defocus beside scipy.
    for i, size in enumerate(("1920x1080", "2048x1556", "3840x2160")):
        for threads in (1, 8):
            ours = t.seconds("bench_fftlib", rf"BM_Defocus/{i}/{threads}/.*")
            peer = t.seconds("bench_fftlib", rf"BM_Peer_ScipyDefocus/{i}/{threads}/.*")
            t.row(f"FFT defocus {size} RGB, 61 px disc, {threads} thr", ms(ours), ms(peer) + " (scipy)",
                  f"{ours / peer:.2f}" if ours and peer else "-", "<= scipy",
                  verdict(None if not (ours and peer) else ours <= peer))

    # Gaussian on one thread: the exact blur and the recursive approximation,
    # both beside OpenCV's exact GaussianBlur on one thread.
    peer = t.seconds("bench_imagefilters", r"BM_OpenCvGaussianBlur/1/1/.*")
    for kind, name in (("exact", r"BM_ExactBlur/serial/1$"), ("recursive, approx.", r"BM_FastBlur/serial/1$")):
        ours = t.seconds("bench_imagefilters", name)
        t.row(f"Gaussian sigma 10, 1080p RGBA 16-bit, 1 thread, {kind}", ms(ours), ms(peer) + " (OpenCV)",
              f"{ours / peer:.2f}" if ours and peer else "-", "<= 1.5x",
              verdict(None if not (ours and peer) else ours <= 1.5 * peer))

    # TIFF in memory.
    for what in ("Read", "Write"):
        ours = t.seconds("bench_imageformats", rf"BM_Imgio{what}Buf16")
        peer = t.seconds("bench_imageformats", rf"BM_OpenCv{what}Buf16.*")
        t.row(f"2048x1556 16-bit TIFF {what.lower()} (in memory)", ms(ours), ms(peer) + " (OpenCV)",
              f"{ours / peer:.2f}" if ours and peer else "-", "<= OpenCV",
              verdict(None if not (ours and peer) else ours <= peer))

    print()
    print("summary: fastest run of each side; ratio = ours / peer (speed-up for the thread rows)")
    t.show()
    return 0


if __name__ == "__main__":
    sys.exit(main())
