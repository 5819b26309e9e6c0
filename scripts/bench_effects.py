#!/usr/bin/python3
"""Times every effect's 1080p frame through sparkhost at 1 and 8 workers,
beside the host's round trip with the identity effect and OpenCV's read +
write of the same files, and prints one row per effect with its peak
memory, marked NO where a row misses its goal. The status is 1 when an
effect, or the round trip's identity effect, did not render (a goal
missed is a measurement, status 0).

usage: bench_effects.py BUILD_DIR [--frames N] [--size WxH] [--identity PLUGIN]
                        [--effects NAME,...]

An effect's frame is timed once the state it builds from frame to frame has
reached its steady size: Kx-Quolt past its Shutter (the ring of flow fields
full and every trail drawn over all of it), the trail effects past their
Endurance (every frame of the window held), Kx-Brisane past the lifetime of
its particles; the others from their second frame. Each run renders up to
two frames past that point, and the row gives the median of those frames
and of the first ones (frames 2 to 5, the figure the table gave before),
from the same run. The frame time is sparkhost's --times (the host's
process() call: fetch, decode, effect; no write). The round trips time
whole runs (read, effect, write) over two frame counts, so that the
program's start drops out. Peak memory is the largest resident set of the
8-worker run (/usr/bin/time), which has reached the steady size.
"""
import argparse
import math
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

EFFECTS = ["Brisane", "Caskell", "Dolvey", "Drimmel", "Fennick", "Fire", "Flare", "Harrowel", "Lumbrel",
           "Mendrow", "Orrisel", "Pallenby", "Quolt", "Tervant", "Wendrake"]
# Where an effect's own work is most of its frame, 8 workers must make it
# at least this much faster than 1.
SPEED_UP_GOAL = {"Quolt": 3.0, "Fire": 3.0, "Drimmel": 3.0, "Brisane": 3.0, "Wendrake": 3.0}
FRAME_GOAL = {"Quolt": 4.0}  # seconds a steady frame at 8 workers; every other effect:
DEFAULT_FRAME_GOAL = 0.15
PEAK_GOAL = {"Quolt": 1536}  # MB of the 8-worker run, steady
# The controls whose values, in frames, the state an effect keeps from frame
# to frame takes to reach its steady size (their sum, at the defaults).
STATE_FRAMES = {"Quolt": ("Shutter",), "Mendrow": ("Endurance",), "Fennick": ("Endurance",),
                "Brisane": ("Lifetime", "Lifetime Var")}
FIRST_FRAMES = (2, 5)  # the figure the table gave before: frames 2 to 5
STEADY_FRAMES = 3  # frames timed at the steady size
ROUND_TRIP_GOAL = 1.2  # the identity round trip against OpenCV's read + write
# "No slower at 8 workers": within this of the 1-worker time, which two
# runs of one frame on a shared machine differ by.
SAME_TIME = 1.05
CACHE_TIME_GOAL, CACHE_MEMORY_GOAL = 1.10, 1.30  # the cache against none, single pass

TIMES_LINE = re.compile(r"^frame (-?\d+): ([0-9.]+) s$", re.M)


def frames_median(text, first, last=None):
    """The median of the --times lines of frames first..last (to the end
    without last); None without any."""
    times = [float(s) for f, s in TIMES_LINE.findall(text) if int(f) >= first and (last is None or int(f) <= last)]
    return statistics.median(times) if times else None


def panel_values(listing):
    """The values of a --list's controls, by title (the text before its
    colon): "16 Int  Shutter: 10  value 10 range 2..100" gives Shutter 10."""
    values = {}
    for m in re.finditer(r"^\s*\d+u?b?\s+\w+\s+(.+?)\s{2,}value (\S+)", listing, re.M):
        try:
            values.setdefault(m.group(1).split(":")[0].strip(), float(m.group(2)))
        except ValueError:
            pass
    return values


def steady_from(name, values):
    """The first frame an effect renders with the state it keeps at its
    steady size, one frame to spare: 2 past the frames its controls hold,
    or 2 (its first frame builds what it keeps)."""
    held = sum(values.get(c, 0) for c in STATE_FRAMES.get(name, ()))
    return 2 + int(math.ceil(held))


def effect_verdict(name, one, eight, peak=None):
    """'yes', or 'NO (...)' with every goal the row misses; the times are
    steady frames', peak the 8-worker run's MB."""
    if one is None or eight is None:
        return "NO (did not render)"
    missed = []
    if eight > one * SAME_TIME:
        missed.append("slower at 8 workers")
    goal = FRAME_GOAL.get(name, DEFAULT_FRAME_GOAL)
    if eight >= goal:
        missed.append("%.2f s or more a frame" % goal)
    need = SPEED_UP_GOAL.get(name)
    if need and eight > 0 and one / eight < need:
        missed.append("under %.0fx at 8 workers" % need)
    memory = PEAK_GOAL.get(name)
    if memory and peak is not None and peak > memory:
        missed.append("over %d MB" % memory)
    return "NO (" + "; ".join(missed) + ")" if missed else "yes"


def not_rendered(rows, round_trips_failed=False):
    """The runs that did not render, for the closing complaint: the effect
    rows marked so, after the round trips when theirs failed. A table with
    holes is no measurement, and a script driving the bench must see it."""
    names = ["the round trip"] if round_trips_failed else []
    return names + [r[0] for r in rows if r[-1] == effect_verdict(r[0], None, None)]


def round_trip_verdict(ours, peer):
    if ours is None or peer is None or peer <= 0:
        return "NO (not measured)"
    return "yes" if ours <= ROUND_TRIP_GOAL * peer else "NO (over %.1fx OpenCV)" % ROUND_TRIP_GOAL


def cache_verdict(with_cache, without):
    """Each a (seconds a frame, peak MB) pair."""
    if None in with_cache or None in without:
        return "NO (not measured)"
    missed = []
    if with_cache[0] > CACHE_TIME_GOAL * without[0]:
        missed.append("over %d %% slower" % round((CACHE_TIME_GOAL - 1) * 100))
    if with_cache[1] > CACHE_MEMORY_GOAL * without[1]:
        missed.append("over %d %% more memory" % round((CACHE_MEMORY_GOAL - 1) * 100))
    return "NO (" + "; ".join(missed) + ")" if missed else "yes"


def table(rows, header):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
    return "\n".join([line(header), line(["-" * w for w in widths])] + [line(r) for r in rows])


def fmt(v, spec="%.3f"):
    return "-" if v is None else spec % v


# ---------------------------------------------------------------------------
# Running


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_orvisk(build, env):
    """The build's flow service on a free loopback port, and the sparkhost
    arguments that name it."""
    port = free_port()
    orvisk = subprocess.Popen([os.path.join(build, "bin", "orvisk"), "-noservice", "-p", str(port)], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    return orvisk, ["--flow-server", "127.0.0.1:%d" % port]


def stop_orvisk(orvisk):
    if not orvisk:
        return
    orvisk.send_signal(signal.SIGTERM)
    try:
        orvisk.wait(5)
    except subprocess.TimeoutExpired:
        orvisk.kill()
        orvisk.wait()


def write_clip(folder, frames, width, height, motion_frames=None):
    """make_demo_clip's frames, written as uncompressed TIFF; the motion is
    that of a clip of motion_frames (default: frames), carried on past it."""
    import cv2
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_demo_clip
    for i in range(1, frames + 1):
        img = make_demo_clip.frame(i - 1, motion_frames or frames, width, height)
        if not cv2.imwrite(os.path.join(folder, "c.%04d.tif" % i), img, [cv2.IMWRITE_TIFF_COMPRESSION, 1]):
            raise SystemExit("bench_effects: cannot write the clip in %s" % folder)
    return os.path.join(folder, "c.####.tif")


def timed(argv, env):
    """(exit status, stderr, seconds, peak resident MB) of one run."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as rss:
        start = time.monotonic()
        p = subprocess.run(["/usr/bin/time", "-o", rss.name, "-f", "%M"] + argv, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        seconds = time.monotonic() - start
        try:
            peak = int(open(rss.name).read().split()[-1]) / 1024.0
        except (ValueError, IndexError):
            peak = None
    return p.returncode, p.stderr, seconds, peak


def panel(build, plugin, env):
    """The clips the effect takes, as its panel lists them (sparkhost refuses
    a clip beyond them and a run missing one), and its controls' values."""
    listed = subprocess.run([os.path.join(build, "bin", "sparkhost"), plugin, "--list"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    clips = 1
    for line in listed.stdout.splitlines():
        if line.startswith("Clips: "):
            clips = int(line.split()[1])
    return clips, panel_values(listed.stdout)


def sparkhost(build, plugin, clip, frames, extra, env, out=None, clips=1):
    """Every clip of the effect on the same files (the cache reads them once)."""
    argv = [os.path.join(build, "bin", "sparkhost"), plugin, "--frames", "1-%d" % frames, "--quiet"] + extra
    for n in range(clips):
        argv += ["--clip", "%d=%s" % (n, clip)]
    if out:
        argv += ["--out", out]
    return timed(argv, env)


def per_frame(run, few, many):
    """Seconds a frame of a whole run, from runs over `few` and `many` frames."""
    a, b = run(few), run(many)
    if a is None or b is None:
        return None, None
    return (b[0] - a[0]) / (many - few), b[1]


def find_identity(build, given):
    for p in [given] if given else [os.path.join(build, "tests", "Kx-TestIdentity.spark_x86_64"),
                                    os.path.join(build, "bench-plugins", "Kx-BenchIdentity.spark_x86_64")]:
        if p and os.path.exists(p):
            return p
    return None


def opencv_round_trip(clip, out, frames):
    import cv2
    start = time.monotonic()
    for i in range(1, frames + 1):
        img = cv2.imread(clip.replace("####", "%04d" % i), cv2.IMREAD_UNCHANGED)
        cv2.imwrite(out.replace("####", "%04d" % i), img, [cv2.IMWRITE_TIFF_COMPRESSION, 1])
    return (time.monotonic() - start) / frames


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build")
    ap.add_argument("--frames", type=int, default=FIRST_FRAMES[1],
                    help="the first frames' figure: the median of frames 2 to N (an effect renders at least N)")
    ap.add_argument("--round-trip-frames", type=int, default=40)
    ap.add_argument("--size", default="1920x1080")
    ap.add_argument("--identity", help="the identity effect (default: the build's own)")
    ap.add_argument("--effects", help="comma-separated names (default: all fifteen)")
    a = ap.parse_args()
    if a.round_trip_frames <= 5:
        ap.error("--round-trip-frames takes more than 5 (a frame is the difference between runs of 5 and of that many)")
    build = os.path.abspath(a.build)
    width, height = (int(v) for v in a.size.lower().split("x"))
    effects = a.effects.split(",") if a.effects else EFFECTS
    work = tempfile.mkdtemp(prefix="bench_effects.")
    orvisk = None
    try:
        os.makedirs(os.path.join(work, "home"))
        os.makedirs(os.path.join(work, "out"))
        env = dict(os.environ, KX_HOME_DIR=os.path.join(work, "home"), DIR_KX=os.path.join(work, "home"))
        # Each effect's panel: its clips and the frames its state takes.
        panels = {}
        for name in effects:
            clips, values = panel(build, os.path.join(build, "plugins", "Kx-%s.spark_x86_64" % name), env)
            steady = steady_from(name, values)
            panels[name] = (clips, steady, max(a.frames, steady + STEADY_FRAMES - 1))
        # The clip moves as it always has, a clip of the round trip's
        # frames, and goes on moving for the effects whose state takes
        # longer to fill.
        frames = max([a.frames, a.round_trip_frames] + [p[2] for p in panels.values()])
        clip = write_clip(work, frames, width, height, max(a.frames, a.round_trip_frames))
        orvisk, flow = start_orvisk(build, env)
        out = os.path.join(work, "out", "o.####.tif")

        # The round trips.
        identity = find_identity(build, a.identity)
        few, many = 5, a.round_trip_frames

        def trip(extra):
            def run(n):  # the faster of two runs: a busy machine adds, never takes away
                best = None
                for _ in range(2):
                    status, _, seconds, peak = sparkhost(build, identity, clip, n, extra, env, out)
                    if status != 0:
                        return None
                    best = (seconds, peak) if best is None else (min(best[0], seconds), max(best[1], peak))
                return best
            return per_frame(run, few, many) if identity else (None, None)

        # Every side reads the clip and writes its frames once before it
        # is timed, so that none pays for the files' first read.
        cv_out = os.path.join(work, "out", "cv.####.tif")
        opencv_round_trip(clip, cv_out, many)
        cached, uncached = trip([]), trip(["--frame-cache", "0"])
        peer = min(opencv_round_trip(clip, cv_out, many) for _ in range(2))
        print("1080p round trip (read, identity effect, write), %d frames, load %s" %
              (many, open("/proc/loadavg").read().split()[0]))
        rows = [["sparkhost, frame cache default", fmt(cached[0] and cached[0] * 1000, "%.1f ms"),
                 fmt(cached[1], "%.0f MB"), fmt(cached[0] and cached[0] / peer, "%.2fx OpenCV"),
                 round_trip_verdict(cached[0], peer) + ", cache: " + cache_verdict(cached, uncached)],
                ["sparkhost, --frame-cache 0", fmt(uncached[0] and uncached[0] * 1000, "%.1f ms"),
                 fmt(uncached[1], "%.0f MB"), fmt(uncached[0] and uncached[0] / peer, "%.2fx OpenCV"),
                 round_trip_verdict(uncached[0], peer)],
                ["OpenCV imread + imwrite", fmt(peer * 1000, "%.1f ms"), "-", "1.00x", ""]]
        if not identity:
            rows[0][-1] = rows[1][-1] = "not measured: no identity effect in this build (--identity PLUGIN)"
        print(table(rows, ["", "a frame", "peak", "against", "goal met"]))
        print(flush=True)

        # The effects.
        print("%s effects through sparkhost (process(): fetch, decode, effect), defaults: a frame once the state "
              "each keeps has reached its steady size (the median of %d frames from the one in 'steady from'), "
              "frames 2-%d beside it, both from the same run; peak memory of the 8-worker run; identity %s, "
              "OpenCV read+write %s a frame" %
              (a.size, STEADY_FRAMES, a.frames, fmt(uncached[0] and uncached[0] * 1000, "%.1f ms"),
               fmt(peer * 1000, "%.1f ms")), flush=True)
        rows = []
        for name in effects:
            plugin = os.path.join(build, "plugins", "Kx-%s.spark_x86_64" % name)
            clips, steady, count = panels[name]
            got, first = {}, {}
            peak = None
            for procs in (1, 8):
                status, err, _, rss = sparkhost(build, plugin, clip, count, ["--times", "--procs", str(procs)]
                                                + flow, env, clips=clips)
                got[procs] = frames_median(err, steady) if status == 0 else None
                first[procs] = frames_median(err, FIRST_FRAMES[0], a.frames) if status == 0 else None
                if procs == 8:
                    peak = rss if status == 0 else None
            one, eight = got[1], got[8]
            rows.append([name, str(steady), fmt(one), fmt(eight), fmt(one and eight and one / eight, "%.2fx"),
                         fmt(peak, "%.0f MB"), fmt(first[1]), fmt(first[8]), effect_verdict(name, one, eight, peak)])
            print("  " + name + ": " + " ".join(rows[-1][1:]), file=sys.stderr, flush=True)
        print(table(rows, ["effect", "steady from", "1 worker s", "8 workers s", "speed-up", "peak (8)",
                           "frames 2-%d, 1 worker s" % a.frames, "frames 2-%d, 8 workers s" % a.frames, "goal met"]))
        print("load %s (goals, on the steady frames: idle 8 cores; no effect slower at 8 workers than at 1; Quolt "
              "under 4 s and %d MB, the others under 0.15 s; 3x at 8 workers for %s)" %
              (open("/proc/loadavg").read().split()[0], PEAK_GOAL["Quolt"], ", ".join(sorted(SPEED_UP_GOAL))))
        failed = not_rendered(rows, bool(identity) and None in (cached[0], uncached[0]))
        if failed:
            print("bench_effects: did not render: %s" % ", ".join(failed), file=sys.stderr)
            return 1
        return 0
    finally:
        stop_orvisk(orvisk)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
