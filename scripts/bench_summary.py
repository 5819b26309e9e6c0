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


PRESETS = ("Test", "Fast", "Good", "Best")
FARNEBACK = "farneback(21,5,7,1.5)"
DIS = "dis-medium"
LEVELS = {0: "Full", 1: "Half", 2: "Quarter"}
THREAD_COUNTS = (1, 2, 4, 8)


def load_flow(results):
    try:
        with open(os.path.join(results, "flow.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def flow_side(v, runs):
    """Error and seconds of one side of a flow row: the fastest run, the
    spread when there were several, the run count when it is not `runs`."""
    text = f"{v['aee']:.3f} px, {v['s']:.3f} s"
    n = v.get("runs", runs)
    if n > 1:
        text += f" ({v['s']:.3f}-{v['s_max']:.3f})"
    if n != runs:
        text += f" [{n} runs]"
    return text


def flow_rows(t, flow):
    """The request block's defaults, forward only, beside the peers, judged
    by the goal."""
    if not flow or not flow.get("rows"):
        t.row("dense flow, defaults, 8 threads (AEE px, s)", "not measured", "", "", "below Farneback and DIS",
              "-")
        return
    runs = flow.get("runs", 1)
    for r in flow["rows"]:
        mine = r["ours"]
        fb = r["peers"].get(FARNEBACK)
        dis = r["peers"].get(DIS)
        measured = fb is not None and dis is not None
        ok = measured and mine["aee"] < fb["aee"] and mine["aee"] < dis["aee"] and mine["s"] <= fb["s"]
        t.row(f"dense flow {r['scene']} {r['size']}, defaults, forward only, {flow.get('threads', '?')} threads",
              flow_side(mine, runs),
              f"Farneback {flow_side(fb, runs)}; DIS {flow_side(dis, runs)}" if measured else "-",
              f"AEE {mine['aee'] / fb['aee']:.2f} / {mine['aee'] / dis['aee']:.2f}, "
              f"time {mine['s'] / fb['s']:.2f} / {mine['s'] / dis['s']:.2f}" if measured else "-",
              "AEE below both, time <= Farneback", verdict(ok if measured else None))


def is_shift(scene):
    return "-shift-" in scene


def preset_table(tuned):
    """The preset table's cells, presets in the list's order and, within
    each, every headline scene measured at any preset, in the order met:
    (preset, scene, size, row or None where that pair was not measured).
    The small shifts have their own table."""
    scenes = []
    for r in tuned:
        if not is_shift(r["scene"]) and (r["scene"], r["size"]) not in scenes:
            scenes.append((r["scene"], r["size"]))
    rows = {(r["setting"], r["scene"], r["size"]): r for r in tuned}
    return [(p, scene, size, rows.get((p, scene, size))) for p in PRESETS for scene, size in scenes]


def preset_label(preset, params):
    """A preset and what the plug-ins' code makes of it."""
    if not params:
        return preset
    return (f"{preset} ({LEVELS.get(params['finest_level'], params['finest_level'])}, "
            f"{params['iterations']} it., {params['stages']} stages)")


def tuned_row(t, work, r, runs, along=False):
    """One row of ours at a preset beside both peers, all both ways."""
    if r is None:
        t.row(work, "not measured", "-", "-", "-", "-")
        return
    mine, fb, dis = r["ours"], r["peers"].get(FARNEBACK), r["peers"].get(DIS)

    def side(v):
        return flow_side(v, runs) + (f", along {v['along']:+.3f}" if along else "")

    measured = fb is not None and dis is not None
    t.row(work, side(mine), f"Farneback {side(fb)}; DIS {side(dis)}" if measured else "-",
          f"AEE {mine['aee'] / fb['aee']:.2f} / {mine['aee'] / dis['aee']:.2f}, "
          f"time {mine['s'] / fb['s']:.2f} / {mine['s'] / dis['s']:.2f}" if measured else "-", "-", "-")


def preset_rows(t, flow):
    """What an artist gets at each tuning preset, both directions."""
    if not flow or not flow.get("tuned"):
        t.row("dense flow at the tuning presets, both directions", "not measured", "-", "-", "-", "-")
        return
    runs = flow.get("runs", 1)
    for preset, scene, size, r in preset_table(flow["tuned"]):
        label = preset_label(preset, r and r.get("params"))
        tuned_row(t, f"dense flow {scene} {size}, {label}, both ways, {flow.get('threads', '?')} threads", r, runs)


def sweep_rows(t, flow):
    """Small shifts at Test and Best, with the error along the motion."""
    if not flow or not flow.get("tuned"):
        return
    runs = flow.get("runs", 1)
    for r in flow["tuned"]:
        if is_shift(r["scene"]):
            tuned_row(t, f"dense flow {r['scene']} {r['size']}, {preset_label(r['setting'], r.get('params'))}, "
                         f"both ways", r, runs, along=True)


def equal_work_label(half_sweeps, sweeps):
    """What the stable-fluids peer does in the equal-work row, and whether
    it is the work of ours: our solve's red-black half-sweeps each relax
    half the cells, so `half_sweeps` of them relax as many cells as
    half_sweeps / 2 full sweeps; the peer projects twice a step, `sweeps`
    Gauss-Seidel sweeps each, a quarter of our count rounded down."""
    text = (f"stable fluids, 1 thread, {sweeps} Gauss-Seidel sweeps a projection x 2 projections = "
            f"{2 * sweeps} sweeps")
    if half_sweeps - 4 < 4 * sweeps <= half_sweeps:
        return text + f", the cells our {half_sweeps} red-black half-sweeps relax"
    return text + f"; NOT our work: our {half_sweeps} red-black half-sweeps relax {half_sweeps / 2:g} sweeps' cells"


def capped_text(t, w, h):
    """How many of the timed steps at w x h stopped at the half-sweep cap."""
    pattern = rf"BM_FluidStep/w:{w}/h:{h}/.*"
    steps = sum(t.counters("bench_fluid", pattern, "steps"))
    capped = sum(t.counters("bench_fluid", pattern, "capped"))
    return f"{capped:.0f} of {steps:.0f} steps stopped at the 10,000 half-sweep cap" if steps else "-"


def grid_rows(t, threads, w, h, what):
    """One grid's step on every processor beside the peer at its customary
    20 sweeps a projection, and on one thread beside the peer at our
    solve's work."""
    cells = w * h
    size = rf"/w:{w}/h:{h}/"
    ours = t.seconds("bench_fluid", r"BM_FluidStep" + size + r"threads:0.*")
    ours_one = t.seconds("bench_fluid", r"BM_FluidStep" + size + r"threads:1.*")
    peer = t.seconds("bench_fluid", r"BM_StableFluidsPeer" + size + r"sweeps:20.*")
    peer_equal = t.seconds("bench_fluid", r"BM_StableFluidsPeer" + size + r"sweeps:0.*")
    sweeps = t.counters("bench_fluid", r"BM_StableFluidsPeer" + size + r"sweeps:0.*", "sweeps")
    ours_sweeps = t.counters("bench_fluid", r"BM_StableFluidsPeer" + size + r"sweeps:0.*", "half_sweeps")
    # The goal was set at 1920x1080 on every processor.
    goal = w == 1920
    t.row(f"fluid step {w}x{h} ({what}), {threads} threads (ns/cell; {capped_text(t, w, h)})",
          per_cell(ours, cells), f"{per_cell(peer, cells)} (stable fluids, 20 sweeps a projection, 1 thread)",
          f"{ours.best / peer.best:.2f}" if both(ours, peer) else "-", "<= 100 ns/cell" if goal else "-",
          verdict(None if ours is None or not goal else ours.best / cells * 1e9 <= 100))
    label = equal_work_label(int(ours_sweeps[0]), int(sweeps[0])) if sweeps and ours_sweeps else "-"
    t.row(f"fluid step {w}x{h}, 1 thread, equal work (ns/cell)", per_cell(ours_one, cells),
          f"{per_cell(peer_equal, cells)} ({label})",
          f"{ours_one.best / peer_equal.best:.2f}" if both(ours_one, peer_equal) else "-", "-", "-")


def fluid_rows(t, threads):
    """The grids the effects step and their whole frames first, then the
    scaling rows: grids no plug-in steps."""
    grid_rows(t, threads, 128, 128, "Fire's grid and Drimmel's default")
    grid_rows(t, threads, 256, 256, "Drimmel's Finer Grid")
    for label, fire, grid in (("Kx-Drimmel", 0, 128), ("Kx-Drimmel, Finer Grid", 0, 256), ("Kx-Fire", 1, 128)):
        one = t.seconds("bench_fluid", rf"BM_EffectFrame/fire:{fire}/grid:{grid}/threads:1/.*")
        many = t.seconds("bench_fluid", rf"BM_EffectFrame/fire:{fire}/grid:{grid}/threads:8/.*")
        t.row(f"{label} 1920x1080 frame ({grid}x{grid} grid, one step), 1 -> 8 threads", f"{ms(one)} -> {ms(many)}",
              "-", f"{one.best / many.best:.2f}x" if both(one, many) else "-", "-", "-")
    grid_rows(t, threads, 512, 512, "scaling")
    grid_rows(t, threads, 1920, 1080, "scaling")
    for n, label in ((0, f"{threads} threads"), (1, "1 thread")):
        part = t.seconds("bench_fluid", rf"BM_FluidStepWithoutSolve/w:1920/h:1080/threads:{n}.*")
        t.row(f"fluid step 1920x1080 without its pressure solve, {label} (ns/cell)",
              per_cell(part, 1920 * 1080), "-", "-", "-", "-")
    uhd = t.seconds("bench_fluid", r"BM_FluidStep/w:3840/h:2160/threads:0.*")
    t.row(f"fluid step 3840x2160 (scaling), {threads} threads (ns/cell; {capped_text(t, 3840, 2160)})",
          per_cell(uhd, 3840 * 2160), "-", "-", "-", "-")


def thread_rows(t, flow):
    """1, 2, 4 and 8 threads: the fastest run at each and the speed-up over
    one thread; the goal, where one was set, at 8."""
    def row(work, figures, goal=None):
        one = figures.get(1)
        shown = " / ".join("-" if figures.get(n) is None else f"{figures[n].best * 1e3:.1f}" for n in THREAD_COUNTS)
        speed = " / ".join("-" if one is None or figures.get(n) is None else f"{one.best / figures[n].best:.2f}"
                           for n in THREAD_COUNTS[1:])
        eight = figures.get(8)
        ok = None if goal is None or one is None or eight is None else one.best / eight.best >= goal
        t.row(f"{work}, 1 / 2 / 4 / 8 threads", f"{shown} ms", "-", f"speed-up {speed}x",
              "-" if goal is None else f">= {goal:.1f}x at 8", verdict(ok))

    for r in (flow or {}).get("scaling", []):
        figures = {int(n): Figure([v["s"], v["s_max"]]) for n, v in r["by_threads"].items()}
        row(f"dense flow {r['scene']} {r['size']}, {r['setting']}, both ways", figures)
    row("FFT defocus 1920x1080 RGB, 61 px disc, spectrum made once",
        {n: t.seconds("bench_fftlib", rf"BM_Defocus/0/{n}/0/.*") for n in THREAD_COUNTS})
    for item, what in ((0, "1 sample, the panel's default"), (3, "64 samples")):
        row(f"Kx-Wendrake 1080p, {what}", {n: t.seconds("bench_wendrake", rf"BM_Wendrake/{item}/{n}/.*")
                                           for n in THREAD_COUNTS})
    # The goal of the effects that had one: 0.8 of the threads.
    row("Kx-Lumbrel 1080p, circle 3", {n: t.seconds("bench_lumbrel", rf"BM_Lumbrel/0/3/{n}/.*")
                                       for n in THREAD_COUNTS}, 0.8 * 8)
    for light_map, what in ((1, "light map only"), (0, "whole effect")):
        row(f"Kx-Flare 1080p, {what}", {n: t.seconds("bench_flare", rf"BM_Flare/{light_map}/{n}/.*")
                                        for n in THREAD_COUNTS}, 0.8 * 8)


def table_rows(t, flow):
    """Every row of the closing table, from the programs' runs in `t` and
    the flow comparison's rows (None when it did not run)."""
    threads = os.cpu_count() or 1

    # Dense flow: the request block's defaults forward only, per scene and
    # size, against Farneback (21,5,7,1.5) and DIS; then what the plug-ins
    # ask for at each tuning preset, both directions; then small shifts.
    flow_rows(t, flow)
    preset_rows(t, flow)
    sweep_rows(t, flow)

    fluid_rows(t, threads)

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
            ours = t.seconds("bench_host", rf"BM_GlueFrameInOut/depth:{depth}/threads:8/sets:{sets}/.*")
            peer = t.seconds("bench_host", rf"BM_MemcpyHostFrameWorkers/depth:{depth}/threads:8/sets:{sets}/.*")
            t.row(f"host frame import+export 2048x1556 {depth}-bit, 8 workers, {state}", ms(ours, 2),
                  ms(peer, 2) + " (memcpy, 8 workers)",
                  f"{ours.best / peer.best:.1f}x" if both(ours, peer) else "-", "<= 3x memcpy",
                  verdict(None if not both(ours, peer) else ours.best <= 3 * peer.best))

    # Plug-in frames and the flow at 1, 2, 4 and 8 threads.
    thread_rows(t, flow)

    # Defocus beside scipy, both warm in their own process, doing the same
    # work: the disc's spectrum made once outside the loop on both sides
    # (scipy's rfft2 of the padded disc, then one forward and one inverse
    # transform a plane), and made every frame on both sides (ours drawing
    # and transforming the disc again; fftconvolve transforming it on every
    # call).
    for i, size in enumerate(("1920x1080", "2048x1556", "3840x2160")):
        for each, kind, peer_kind in ((0, "spectrum made once", "scipy rfft2/irfft2, spectrum made once"),
                                      (1, "spectrum made every frame", "scipy fftconvolve")):
            for n in (1, 8):
                ours = t.seconds("bench_fftlib", rf"BM_Defocus/{i}/{n}/{each}/.*")
                peer = t.seconds("bench_fftlib", rf"BM_Peer_ScipyDefocus/{i}/{n}/{1 - each}/.*")
                t.row(f"FFT defocus {size} RGB, 61 px disc, {kind}, {n} thr", ms(ours), f"{ms(peer)} ({peer_kind})",
                      f"{ours.best / peer.best:.2f}" if both(ours, peer) else "-", "<= scipy",
                      verdict(None if not both(ours, peer) else ours.best <= peer.best))

    # Gaussian on one thread: the exact blur beside OpenCV's exact
    # GaussianBlur with the exact blur's 61 taps, the recursive
    # approximation beside an approximation of the same cost at any sigma
    # (three box blurs), each approximation with its RMS distance from the
    # exact blur in 15-bit levels.
    for kind, name, peer_name, peer_label in (
            ("exact", r"BM_ExactBlur/serial/1$", r"BM_OpenCvGaussianBlur/1/1/0/.*", "OpenCV GaussianBlur, 61 taps"),
            ("recursive, approx.", r"BM_FastBlur/serial/1$", r"BM_OpenCvGaussianBlur/1/1/1/.*",
             "OpenCV three box blurs, approx.")):
        ours = t.seconds("bench_imagefilters", name)
        peer = t.seconds("bench_imagefilters", peer_name)
        rms_ours = t.counters("bench_imagefilters", name, "rms_vs_exact")
        rms_peer = t.counters("bench_imagefilters", peer_name, "rms_vs_exact")
        t.row(f"Gaussian sigma 10, 1080p RGBA 16-bit, 1 thread, {kind}",
              ms(ours) + (f", RMS {rms_ours[0]:.1f} from exact" if rms_ours else ""),
              f"{ms(peer)} ({peer_label}" + (f", RMS {rms_peer[0]:.1f} from exact)" if rms_peer else ")"),
              f"{ours.best / peer.best:.2f}" if both(ours, peer) else "-", "<= 1.5x",
              verdict(None if not both(ours, peer) else ours.best <= 1.5 * peer.best))

    # TIFF in memory.
    for what in ("Read", "Write"):
        ours = t.seconds("bench_imageformats", rf"BM_Imgio{what}Buf16")
        peer = t.seconds("bench_imageformats", rf"BM_OpenCv{what}Buf16.*")
        t.row(f"2048x1556 16-bit TIFF {what.lower()} (in memory)", ms(ours), ms(peer) + " (OpenCV)",
              f"{ours.best / peer.best:.2f}" if both(ours, peer) else "-", "<= OpenCV",
              verdict(None if not both(ours, peer) else ours.best <= peer.best))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    results = sys.argv[1]
    runs = load(results)
    if runs:
        Figure.usual = statistics.mode(len(v) for v in runs.values())
    t = Table(runs)
    table_rows(t, load_flow(results))
    print()
    print(f"summary: each side's fastest run, with its fastest-slowest over {Figure.usual} runs in brackets "
          f"(another count in square brackets); ratio = ours / peer between the fastest runs "
          f"(speed-up over 1 thread for the thread rows); the flow at the presets and the small shifts both "
          f"directions, error the mean of the two, along = mean error along the true motion")
    t.show()
    return 0


if __name__ == "__main__":
    sys.exit(main())
