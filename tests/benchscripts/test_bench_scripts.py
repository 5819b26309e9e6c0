"""Checks of what the benchmark scripts compute, on made-up results: the
closing table's (scripts/bench_summary.py) preset table, the fluid peer's
equal-work label and the defocus rows' pairing, and the flow comparison's
(bench/flow/flow_bench.py) split of bench_flow's rows into runs."""
import io
import json
import os
import re
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

SOURCE = os.environ.get("KX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path[:0] = [os.path.join(SOURCE, "scripts"), os.path.join(SOURCE, "bench", "flow")]

import bench_effects  # noqa: E402
import bench_summary  # noqa: E402
import flow_bench  # noqa: E402

HEADLINE = ["translation", "rotation+zoom", "two-layers", "fine-translation", "fine-rotation+zoom",
            "fine-two-layers"]
SHIFTS = [f"{texture}-shift-{d}px" for texture in ("fine", "coarse") for d in ("0.5", "1", "2", "5", "10")]


def tuned_row(setting, scene):
    side = {"aee": 0.1, "along": 0.0, "s": 1.0, "s_max": 1.0}
    return {"setting": setting, "scene": scene, "size": "1920x1080",
            "params": {"finest_level": 1, "iterations": 30, "stages": 5, "directions": 2},
            "ours": dict(side), "peers": {flow_bench.FARNEBACK: dict(side), flow_bench.DIS: dict(side)}}


def bench_flow_rows():
    """The row names bench_flow registers, in its scheme."""
    names = [f"{s}/{scene}/1920x1080" for scene in HEADLINE for s in ("defaults",) + flow_bench.PRESETS]
    names += [f"defaults/rotation+zoom/{size}" for size in ("640x480", "2048x1556", "4096x3112")]
    names += [f"{p}/{scene}/1920x1080" for scene in SHIFTS for p in ("Test", "Best")]
    return names


class PresetTable(unittest.TestCase):
    def test_every_preset_on_the_same_headline_scenes_without_the_shifts(self):
        tuned = [tuned_row(p, scene) for scene in HEADLINE for p in bench_summary.PRESETS]
        tuned += [tuned_row(p, scene) for scene in SHIFTS for p in ("Test", "Best")]
        cells = bench_summary.preset_table(tuned)
        self.assertEqual([(p, s) for p, s, _, _ in cells],
                         [(p, s) for p in ("Test", "Fast", "Good", "Best") for s in HEADLINE])
        self.assertTrue(all(row is not None and row["setting"] == p and row["scene"] == s
                            for p, s, _, row in cells))

    def test_a_pair_measured_at_one_preset_only_shows_at_every_preset(self):
        tuned = [tuned_row(p, scene) for scene in HEADLINE[:2] for p in bench_summary.PRESETS]
        tuned.append(tuned_row("Best", "two-layers"))
        cells = {(p, s): row for p, s, _, row in bench_summary.preset_table(tuned)}
        self.assertEqual(len(cells), 4 * 3)
        self.assertIsNone(cells[("Test", "two-layers")])
        self.assertIsNotNone(cells[("Best", "two-layers")])

    def test_a_missing_row_reads_not_measured(self):
        tuned = [tuned_row(p, "translation") for p in ("Test", "Fast", "Best")]
        t = bench_summary.Table({})
        bench_summary.preset_rows(t, {"runs": 1, "threads": 8, "tuned": tuned})
        good = [r for r in t.rows if "Good" in r[0]]
        self.assertEqual(len(good), 1)
        self.assertEqual(good[0][1], "not measured")

    def test_the_peers_the_comparison_runs_are_the_ones_shown(self):
        # The comparison writes its peers under its own names; the table
        # looks them up under its own.
        t = bench_summary.Table({})
        bench_summary.preset_rows(t, {"runs": 1, "threads": 8, "tuned": [tuned_row("Test", "translation")]})
        test = [r for r in t.rows if "Test" in r[0]]
        self.assertEqual(len(test), 1)
        self.assertRegex(test[0][2], r"^Farneback 0\.100 px, 1\.000 s; DIS 0\.100 px, 1\.000 s$")


class EqualWorkLabel(unittest.TestCase):
    def numbers(self, label):
        m = re.search(r"(\d+) Gauss-Seidel sweeps a projection x (\d+) projections = (\d+) sweeps", label)
        self.assertIsNotNone(m, label)
        return [int(v) for v in m.groups()]

    def test_a_quarter_a_projection_two_projections_is_our_work(self):
        # (our half-sweeps, the peer's sweeps a projection as the bench
        # gives them: a quarter, rounded down)
        for half_sweeps in (4, 5, 7, 457, 997, 6079, 9985, 10000):
            sweeps = max(1, half_sweeps // 4)
            label = bench_summary.equal_work_label(half_sweeps, sweeps)
            each, projections, total = self.numbers(label)
            self.assertEqual((each, projections, total), (sweeps, 2, 2 * sweeps), label)
            self.assertIn(f"the cells our {half_sweeps} red-black half-sweeps relax", label)
            self.assertNotIn("NOT", label)

    def test_other_work_is_named_so(self):
        for half_sweeps, sweeps in ((6079, 6079), (6079, 20), (457, 113), (3, 1)):
            label = bench_summary.equal_work_label(half_sweeps, sweeps)
            self.assertIn(f"NOT our work: our {half_sweeps} red-black half-sweeps relax "
                          f"{half_sweeps / 2:g} sweeps' cells", label)


class DefocusRows(unittest.TestCase):
    def test_each_row_pairs_the_same_work(self):
        # Each side's time names its own row: size index i, threads n, kind
        # k (ours 1 = the disc's spectrum every frame; the peer's 1 = made
        # once) as i * 1000 + n * 10 + k milliseconds.
        benchmarks = []
        for i in range(3):
            for n in (1, 8):
                for k in (0, 1):
                    benchmarks.append({"name": f"BM_Defocus/{i}/{n}/{k}/min_time:0.500/real_time",
                                       "real_time": i * 1000 + n * 10 + k, "time_unit": "ms"})
                    benchmarks.append({"name": f"BM_Peer_ScipyDefocus/{i}/{n}/{k}/min_time:0.500/manual_time",
                                       "real_time": i * 1000 + n * 10 + k, "time_unit": "ms"})
        with tempfile.TemporaryDirectory() as results:
            with open(os.path.join(results, "bench_fftlib.json"), "w") as f:
                json.dump({"benchmarks": benchmarks}, f)
            t = bench_summary.Table(bench_summary.load(results))
            with redirect_stdout(io.StringIO()):
                bench_summary.table_rows(t, None)
        rows = [r for r in t.rows if r[0].startswith("FFT defocus") and re.search(r"\d thr$", r[0])]
        self.assertEqual(len(rows), 12)
        for work, ours, peer, _, _, _ in rows:
            i = ("1920x1080", "2048x1556", "3840x2160").index(work.split()[2])
            n = int(re.search(r"(\d+) thr$", work).group(1))
            once = "spectrum made once" in work
            self.assertEqual(ours.split()[0], f"{i * 1000 + n * 10 + (0 if once else 1)}.0", work)
            self.assertEqual(peer.split()[0], f"{i * 1000 + n * 10 + (1 if once else 0)}.0", work)
            self.assertIn("spectrum made once" if once else "fftconvolve", peer)


class FlowRuns(unittest.TestCase):
    def test_every_row_runs_in_exactly_one_process(self):
        groups = flow_bench.runs_groups(5)
        for name in bench_flow_rows():
            matched = [n for pattern, n in groups if re.search(pattern, name + "/real_time")]
            self.assertEqual(len(matched), 1, name)

    def test_seconds_long_rows_take_fewer_runs(self):
        groups = flow_bench.runs_groups(5)
        runs = {name: next(n for pattern, n in groups if re.search(pattern, name))
                for name in bench_flow_rows()}
        self.assertEqual(runs["Test/translation/1920x1080"], 5)
        self.assertEqual(runs["Best/translation/1920x1080"], 3)
        self.assertEqual(runs["Best/fine-shift-0.5px/1920x1080"], 2)
        self.assertEqual(runs["Test/coarse-shift-10px/1920x1080"], 2)
        self.assertEqual(flow_bench.runs_groups(1)[1][1], 1)


class EffectTable(unittest.TestCase):
    def test_the_frame_time_is_the_median_after_the_first_frame(self):
        text = "sparkhost: note\nframe 1: 9.000 s\nframe 2: 0.200 s\nframe 3: 0.100 s\nframe 4: 0.300 s\n"
        self.assertAlmostEqual(bench_effects.frames_median(text, 2), 0.2)
        self.assertAlmostEqual(bench_effects.frames_median("frame 7: 0.500 s\n", 2), 0.5)
        self.assertIsNone(bench_effects.frames_median("sparkhost: frame 1 failed\n", 2))

    def test_each_goal_an_effect_misses_is_named(self):
        cases = [
            ("Harrowel", 0.12, 0.10, "yes"),
            ("Harrowel", 0.12, 0.13, "NO (slower at 8 workers)"),
            ("Harrowel", 0.120, 0.124, "yes"),  # within a run's spread
            ("Harrowel", 0.40, 0.16, "NO (0.15 s or more a frame)"),
            ("Quolt", 12.0, 3.50, "yes"),
            ("Quolt", 12.0, 4.50, "NO (4.00 s or more a frame; under 3x at 8 workers)"),
            ("Wendrake", 0.20, 0.10, "NO (under 3x at 8 workers)"),
            ("Fire", None, 0.10, "NO (did not render)"),
        ]
        for name, one, eight, want in cases:
            self.assertEqual(bench_effects.effect_verdict(name, one, eight), want, (name, one, eight))
        # Quolt's memory goal, on the 8-worker run's peak.
        self.assertEqual(bench_effects.effect_verdict("Quolt", 12.0, 3.5, 1400), "yes")
        self.assertEqual(bench_effects.effect_verdict("Quolt", 12.0, 3.5, 6400), "NO (over 1536 MB)")

    def test_an_effect_is_timed_once_its_state_is_steady(self):
        listing = ("Clips: 4\n   16 Int       Shutter: 10                      value 10 range 2..100\n"
                   "   23 Float     Lifetime: 20.00                  value 20 range 1..1000\n"
                   "   24 Float     Lifetime Var: 5.50               value 5.5 range 0..100\n"
                   "   93u Float    Amplitude Import: 0.00           value 0 range 0..1\n")
        values = bench_effects.panel_values(listing)
        self.assertEqual(values["Shutter"], 10)
        self.assertEqual(values["Lifetime Var"], 5.5)
        # Past the Shutter, past the particles' longest life, else the second frame.
        self.assertEqual(bench_effects.steady_from("Quolt", values), 12)
        self.assertEqual(bench_effects.steady_from("Brisane", values), 28)
        self.assertEqual(bench_effects.steady_from("Wendrake", values), 2)
        times = "".join("frame %d: %.3f s\n" % (f, t) for f, t in
                        [(1, 9.0), (2, 1.0), (3, 1.2), (4, 1.1), (5, 1.3), (6, 2.0), (12, 4.0), (13, 3.0), (14, 5.0)])
        self.assertAlmostEqual(bench_effects.frames_median(times, 2, 5), 1.15)
        self.assertAlmostEqual(bench_effects.frames_median(times, 12), 4.0)
        self.assertIsNone(bench_effects.frames_median(times, 15))

    def test_a_run_that_did_not_render_fails_the_bench(self):
        rows = [[name, bench_effects.effect_verdict(name, one, eight)] for name, one, eight in
                [("Fire", None, 0.10), ("Harrowel", 0.40, 0.16), ("Quolt", 12.0, None), ("Wendrake", 0.2, 0.05)]]
        self.assertEqual(bench_effects.not_rendered(rows), ["Fire", "Quolt"])
        self.assertEqual(bench_effects.not_rendered(rows[1:2]), [])  # a goal missed is a measurement
        self.assertEqual(bench_effects.not_rendered(rows[1:2], True), ["the round trip"])

    def test_the_round_trip_and_the_cache_against_their_peers(self):
        self.assertEqual(bench_effects.round_trip_verdict(0.048, 0.040), "yes")
        self.assertEqual(bench_effects.round_trip_verdict(0.050, 0.040), "NO (over 1.2x OpenCV)")
        self.assertEqual(bench_effects.round_trip_verdict(None, 0.040), "NO (not measured)")
        self.assertEqual(bench_effects.cache_verdict((0.050, 150), (0.046, 120)), "yes")
        self.assertEqual(bench_effects.cache_verdict((0.073, 716), (0.044, 138)),
                         "NO (over 10 % slower; over 30 % more memory)")
        self.assertEqual(bench_effects.cache_verdict((None, None), (0.044, 138)), "NO (not measured)")


if __name__ == "__main__":
    unittest.main()
