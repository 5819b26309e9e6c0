#!/usr/bin/env python3
"""One table of the figures that matter to users, read from the results of a
`make bench` run: ours, the peer doing the same work, the ratio and the goal.

usage: bench_summary.py RESULTS_DIR

RESULTS_DIR holds each benchmark program's JSON output (<program>.json),
every row repeated (bench.sh asks for repetitions), and the flow
comparison's rows (flow.json). Each side of a row shows its fastest run and,
in brackets, the fastest and slowest of its runs, so that a busy machine
shows as spread instead of as a different verdict; ratios and goals are
taken between the fastest runs. A row whose benchmark did not run (or is
not built) prints "not measured".
"""
import json
import os
import re
import statistics
import sys


def load(results):
    runs = {}
    for name in os.listdir(results):
        if not name.endswith(".json") or name == "flow.json":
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


class Figure:
    """The runs of one side of a row: fastest, slowest, how many. A count
    other than the usual one (`usual`, set from the results) is shown."""

    usual = 1

    def __init__(self, values):
        self.values = sorted(values)
        self.best = self.values[0]
        self.worst = self.values[-1]

    def show(self, scale, unit, digits):
        f = f"{{:.{digits}f}}"
        text = f.format(self.best * scale) + unit
        if len(self.values) > 1:
            text += f" ({f.format(self.best * scale)}-{f.format(self.worst * scale)})"
        if len(self.values) != Figure.usual:
            text += f" [{len(self.values)} run{'s' if len(self.values) > 1 else ''}]"
        return text


class Table:
    def __init__(self, runs):
        self.runs = runs
        self.rows = []

    def matching(self, program, pattern):
        """The runs, in run order, of the benchmarks of `program` whose
        names match `pattern`."""
        return [v for (prog, name), values in sorted(self.runs.items())
                if prog == program and re.fullmatch(pattern, name) for v in values]

    def seconds(self, program, pattern):
        """Those runs' times in seconds as a Figure; None when there are
        none."""
        runs = self.matching(program, pattern)
        return Figure([t for t, _ in runs]) if runs else None

    def counters(self, program, pattern, key):
        """Those runs' values of the user counter `key`."""
        return [b[key] for _, b in self.matching(program, pattern) if key in b]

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


def ms(fig, digits=1):
    return "not measured" if fig is None else fig.show(1e3, " ms", digits)


def per_cell(fig, cells):
    return "not measured" if fig is None else fig.show(1e9 / cells, " ns", 0)


def verdict(ok):
    return "-" if ok is None else ("yes" if ok else "NO")


def both(a, b):
    return a is not None and b is not None


def flow_rows(t, results):
    try:
        with open(os.path.join(results, "flow.json")) as f:
            flow = json.load(f)
    except (OSError, ValueError):
        flow = None
    if not flow or not flow.get("rows"):
        t.row("dense flow, defaults, 8 threads (AEE px, s)", "not measured", "", "", "below Farneback and DIS",
              "-")
        return

    def side(v):
        text = f"{v['aee']:.3f} px, {v['s']:.3f} s"
        return text + (f" ({v['s']:.3f}-{v['s_max']:.3f})" if flow.get("runs", 1) > 1 else "")

    for r in flow["rows"]:
        mine = r["ours"]
        fb = r["peers"].get("farneback(21,5,7,1.5)")
        dis = r["peers"].get("dis-medium")
        measured = fb is not None and dis is not None
        ok = measured and mine["aee"] < fb["aee"] and mine["aee"] < dis["aee"] and mine["s"] <= fb["s"]
        t.row(f"dense flow {r['scene']} {r['size']}, {flow.get('threads', '?')} threads", side(mine),
              f"Farneback {side(fb)}; DIS {side(dis)}" if measured else "-",
              f"AEE {mine['aee'] / fb['aee']:.2f} / {mine['aee'] / dis['aee']:.2f}, "
              f"time {mine['s'] / fb['s']:.2f} / {mine['s'] / dis['s']:.2f}" if measured else "-",
              "AEE below both, time <= Farneback", verdict(ok if measured else None))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    results = sys.argv[1]
    runs = load(results)
    if runs:
        Figure.usual = statistics.mode(len(v) for v in runs.values())
    t = Table(runs)

    # Dense flow: per scene and size, against Farneback (21,5,7,1.5) and DIS.
    flow_rows(t, results)

    # Fluid step, ns per cell. The goal row sets ours on every processor at
    # the converged solve against the peer on one thread at its customary
    # 20 sweeps; the equal-work row gives both one thread and as many
    # sweeps in all as our solve made half-sweeps.
    cells = 1920 * 1080
    fluid = r"/w:1920/h:1080/"
    ours = t.seconds("bench_fluid", r"BM_FluidStep" + fluid + r"threads:0.*")
    ours_one = t.seconds("bench_fluid", r"BM_FluidStep" + fluid + r"threads:1.*")
    peer = t.seconds("bench_fluid", r"BM_StableFluidsPeer" + fluid + r"sweeps:20.*")
    peer_equal = t.seconds("bench_fluid", r"BM_StableFluidsPeer" + fluid + r"sweeps:0.*")
    sweeps = t.counters("bench_fluid", r"BM_StableFluidsPeer" + fluid + r"sweeps:0.*", "sweeps")
    threads = os.cpu_count() or 1
    t.row(f"fluid step 1920x1080, {threads} threads (ns/cell)", per_cell(ours, cells),
          f"{per_cell(peer, cells)} (stable fluids, 20 sweeps, 1 thread)",
          f"{ours.best / peer.best:.2f}" if both(ours, peer) else "-", "<= 100 ns/cell",
          verdict(None if ours is None else ours.best / cells * 1e9 <= 100))
    t.row("fluid step 1920x1080, 1 thread, equal work (ns/cell)", per_cell(ours_one, cells),
          f"{per_cell(peer_equal, cells)} (stable fluids, 1 thread, "
          f"{int(sweeps[0]) if sweeps else '?'} sweeps a projection = our half-sweeps)",
          f"{ours_one.best / peer_equal.best:.2f}" if both(ours_one, peer_equal) else "-", "-", "-")
    for n, label in ((0, f"{threads} threads"), (1, "1 thread")):
        part = t.seconds("bench_fluid", r"BM_FluidStepWithoutSolve" + fluid + rf"threads:{n}.*")
        t.row(f"fluid step 1920x1080 without its pressure solve, {label} (ns/cell)", per_cell(part, cells),
              "-", "-", "-", "-")

    # The service's overhead over the estimator alone: each run is a draw of
    # alternating rounds, the minimum of each side within it; the overhead
    # is judged by the median draw, with the range of the draws beside it.
    e2e = t.counters("bench_orvisk", r"BM_ServiceOverhead1080p.*", "end_to_end_s")
    est = t.counters("bench_orvisk", r"BM_ServiceOverhead1080p.*", "estimator_s")
    draws = [a / b - 1 for a, b in zip(e2e, est) if b > 0]
    if draws:
        t.row("orvisk end to end vs estimator, 1080p both ways", ms(Figure(e2e), 0),
              ms(Figure(est), 0) + " (estimator alone)",
              f"+{statistics.median(draws) * 100:.0f} % (median of {len(draws)} draws; "
              f"{min(draws) * 100:+.0f} to {max(draws) * 100:+.0f} %)",
              "+10 % at most", verdict(statistics.median(draws) <= 0.10))
    else:
        t.row("orvisk end to end vs estimator, 1080p both ways", "not measured", "not measured", "-",
              "+10 % at most", "-")

    # Host frames in and out, as the glue does them, beside plain copies of
    # the same host bytes over the same 8 workers; warm (one frame pair, left
    # in the cache by the frame before) and cold (four pairs taken in turn,
    # beyond the last-level cache).
    for depth in (8, 12):
        for sets, state in ((1, "warm"), (4, "cold")):
            ours = t.seconds("bench_host", rf"BM_GlueFrameInOut/depth:{depth}/threads:8/sets:{sets}.*")
            peer = t.seconds("bench_host", rf"BM_MemcpyHostFrameWorkers/depth:{depth}/threads:8/sets:{sets}.*")
            t.row(f"host frame import+export 2048x1556 {depth}-bit, 8 workers, {state}", ms(ours, 2),
                  ms(peer, 2) + " (memcpy, 8 workers)",
                  f"{ours.best / peer.best:.1f}x" if both(ours, peer) else "-", "<= 3x memcpy",
                  verdict(None if not both(ours, peer) else ours.best <= 3 * peer.best))

    # Plug-in frames, one thread to all.
    for label, program, one, many in (
            ("Kx-Lumbrel 1080p, circle 3", "bench_lumbrel", r"BM_Lumbrel/0/3/1/.*", r"BM_Lumbrel/0/3/0/.*"),
            ("Kx-Flare 1080p, light map only", "bench_flare", r"BM_Flare/1/1/.*", r"BM_Flare/1/0/.*"),
            ("Kx-Flare 1080p, whole effect", "bench_flare", r"BM_Flare/0/1/.*", r"BM_Flare/0/0/.*")):
        a, b = t.seconds(program, one), t.seconds(program, many)
        t.row(f"{label}, 1 -> {threads} threads", f"{ms(a)} -> {ms(b)}", "-",
              f"{a.best / b.best:.2f}x" if both(a, b) else "-", f">= {0.8 * threads:.1f}x",
              verdict(None if not both(a, b) else a.best / b.best >= 0.8 * threads))

    # Defocus beside scipy, both warm in their own process.
    for i, size in enumerate(("1920x1080", "2048x1556", "3840x2160")):
        for n in (1, 8):
            ours = t.seconds("bench_fftlib", rf"BM_Defocus/{i}/{n}/.*")
            peer = t.seconds("bench_fftlib", rf"BM_Peer_ScipyDefocus/{i}/{n}/.*")
            t.row(f"FFT defocus {size} RGB, 61 px disc, {n} thr", ms(ours), ms(peer) + " (scipy)",
                  f"{ours.best / peer.best:.2f}" if both(ours, peer) else "-", "<= scipy",
                  verdict(None if not both(ours, peer) else ours.best <= peer.best))

    # Gaussian on one thread: the exact blur and the recursive approximation,
    # both beside OpenCV's exact GaussianBlur on one thread with the exact
    # blur's 61 taps.
    peer = t.seconds("bench_imagefilters", r"BM_OpenCvGaussianBlur/1/1/.*")
    for kind, name in (("exact", r"BM_ExactBlur/serial/1$"), ("recursive, approx.", r"BM_FastBlur/serial/1$")):
        ours = t.seconds("bench_imagefilters", name)
        t.row(f"Gaussian sigma 10, 1080p RGBA 16-bit, 1 thread, {kind}", ms(ours), ms(peer) + " (OpenCV, 61 taps)",
              f"{ours.best / peer.best:.2f}" if both(ours, peer) else "-", "<= 1.5x",
              verdict(None if not both(ours, peer) else ours.best <= 1.5 * peer.best))

    # TIFF in memory.
    for what in ("Read", "Write"):
        ours = t.seconds("bench_imageformats", rf"BM_Imgio{what}Buf16")
        peer = t.seconds("bench_imageformats", rf"BM_OpenCv{what}Buf16.*")
        t.row(f"2048x1556 16-bit TIFF {what.lower()} (in memory)", ms(ours), ms(peer) + " (OpenCV)",
              f"{ours.best / peer.best:.2f}" if both(ours, peer) else "-", "<= OpenCV",
              verdict(None if not both(ours, peer) else ours.best <= peer.best))

    print()
    print(f"summary: each side's fastest run, with its fastest-slowest over {Figure.usual} runs in brackets "
          f"(another count in square brackets); ratio = ours / peer between the fastest runs "
          f"(speed-up for the thread rows)")
    t.show()
    return 0


if __name__ == "__main__":
    sys.exit(main())
