#!/usr/bin/python3
"""Kx-Quolt's frame and peak memory on the benchmark's clip, at its first
frames and once its trails are full, at 1 and 8 workers, for one build:
the table that compares a build with another.

usage: bench_quolt.py BUILD_DIR [--size WxH]... [--procs N,...] [--label TEXT]
                      [--shutter N] [--address-limit-gb G]

For each size (default 1920x1080 and 3840x2160) and worker count (default
1 and 8) two runs of the defaults (but Shutter, when --shutter is given): frames 1 to 5, whose figure is the
median of frames 2 to 5 (the trails still growing), and frames 1 to
Shutter + 4, whose figure is the median of the last three (every trail
drawn over the whole ring of Shutter flow fields). Each row gives each
run's peak resident memory (/usr/bin/time). The clip is bench_effects'
(make_demo_clip's frames moving as a clip of 40 does), at each size; the
frame time is sparkhost's --times. A run that does not render (over the
address limit, when one is given) shows "-".
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_effects  # noqa: E402

CLIP_MOTION_FRAMES = 40  # the benchmark's clip moves as a clip of this many frames
FIRST_FRAMES = bench_effects.FIRST_FRAMES
STEADY_FRAMES = bench_effects.STEADY_FRAMES


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build")
    ap.add_argument("--size", action="append", help="WxH (default 1920x1080 and 3840x2160)")
    ap.add_argument("--procs", default="1,8", help="worker counts (default 1,8)")
    ap.add_argument("--label", help="the build's name in the table (default: its folder)")
    ap.add_argument("--shutter", type=int, help="the Shutter control (default: the panel's)")
    ap.add_argument("--address-limit-gb", type=float,
                    help="run sparkhost under ulimit -v of this many GB, so that a build that would take more "
                         "fails its run rather than the machine's memory")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    label = a.label or build
    sizes = a.size or ["1920x1080", "3840x2160"]
    procs = [int(p) for p in a.procs.split(",")]
    plugin = os.path.join(build, "plugins", "Kx-Quolt.spark_x86_64")
    work = tempfile.mkdtemp(prefix="bench_quolt.")
    orvisk = None
    try:
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, KX_HOME_DIR=home, DIR_KX=home)
        clips, values = bench_effects.panel(build, plugin, env)
        sets = []
        if a.shutter:
            values["Shutter"] = a.shutter
            sets = ["--set", "Shutter=%d" % a.shutter]
        steady = bench_effects.steady_from("Quolt", values)
        last = steady + STEADY_FRAMES - 1
        orvisk, flow = bench_effects.start_orvisk(build, env)
        limit = []
        if a.address_limit_gb:
            limit = ["/bin/sh", "-c", "ulimit -v %d && exec \"$0\" \"$@\"" % int(a.address_limit_gb * 1024 * 1024)]
        rows = []
        for size in sizes:
            width, height = (int(v) for v in size.lower().split("x"))
            folder = os.path.join(work, size)
            os.makedirs(folder)
            # (Frame n's flow reads frame n + 1.)
            clip = bench_effects.write_clip(folder, last + 1, width, height, CLIP_MOTION_FRAMES)
            for p in procs:
                row = [label, size, str(p)]
                for count, first in ((FIRST_FRAMES[1], FIRST_FRAMES[0]), (last, steady)):
                    argv = limit + [os.path.join(build, "bin", "sparkhost"), plugin, "--frames", "1-%d" % count,
                                    "--quiet", "--times", "--procs", str(p)] + sets + flow
                    for n in range(clips):
                        argv += ["--clip", "%d=%s" % (n, clip)]
                    status, err, _, peak = bench_effects.timed(argv, env)
                    seconds = bench_effects.frames_median(err, first) if status == 0 else None
                    row += [bench_effects.fmt(seconds), bench_effects.fmt(seconds and peak, "%.0f MB")]
                rows.append(row)
                print("  " + " ".join(row), file=sys.stderr, flush=True)
            shutil.rmtree(folder, ignore_errors=True)
        print("Kx-Quolt, defaults%s (Shutter %d), the benchmark's clip; load %s" %
              (" but Shutter" if a.shutter else "", values.get("Shutter", steady - 2), open("/proc/loadavg").read().split()[0]))
        print(bench_effects.table(rows, ["build", "size", "workers", "frames 2-5 s", "peak",
                                         "frames %d-%d s" % (steady, last), "peak"]))
        return 0
    finally:
        bench_effects.stop_orvisk(orvisk)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
