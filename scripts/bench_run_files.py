#!/usr/bin/python3
"""Times how long sparkhost weighs a run's files before its first frame,
where the files are few and the frame numbers many, with each run's peak
memory, and marks NO where a row misses its goal.

usage: bench_run_files.py BUILD_DIR [--plugin PLUGIN]

The rows: a clip of 6 frames with one stray file numbered 9999999 beside
it, rendered over frames 1-2 (the run's files are its clip's 7 files, not
the ten million numbers between its first and its last); a range of frames
1-99999999 over a clip of 8 files, by an effect that reads only the current
frame (refused at once, naming the first missing file); a still clip (one
file for every frame) rendered over 100,000 frames, timed to its first
frame written (the run's names are weighed frame by frame, but none is
looked for on the disk unless its folder holds it). Each row is the faster
of two runs; the peak is the larger.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

# Seconds and MB each row must stay within.
TIME_GOAL = 0.5
MEMORY_GOAL = 200


def write_clip(folder, stem, frames):
    """24x16 uncompressed TIFF files, one a frame, by our own writer."""
    import cv2
    import numpy as np
    for f in frames:
        img = np.full((16, 24, 3), (f * 37) % 256, np.uint8)
        if not cv2.imwrite(os.path.join(folder, "%s.%04d.tif" % (stem, f)), img,
                           [cv2.IMWRITE_TIFF_COMPRESSION, 1]):
            raise SystemExit("bench_run_files: cannot write the clip in %s" % folder)


def run(argv, cwd, first_frame=None, limit=60.0):
    """(exit status or None, stderr, seconds, peak resident MB). With
    first_frame, the seconds until that file is there; the run is then
    stopped. The child is reaped here alone, for its own peak."""
    start = time.monotonic()
    err = tempfile.TemporaryFile("w+")
    p = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=err, text=True)
    seconds = None
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        now = time.monotonic() - start
        if pid:
            break
        if first_frame and seconds is None and os.path.exists(os.path.join(cwd, first_frame)):
            seconds = now
        if now > limit or seconds is not None:
            os.kill(p.pid, 9)
            _, status, usage = os.wait4(p.pid, 0)
            break
        time.sleep(0.001)
    p.returncode = 0  # reaped above
    if not first_frame and now <= limit:
        seconds = now
    err.seek(0)
    code = os.waitstatus_to_exitcode(status)
    return (code if code >= 0 else None), err.read(), seconds, usage.ru_maxrss / 1024.0


def best(rows):
    times = [r[2] for r in rows if r[2] is not None]
    return rows[0][0], rows[0][1], (min(times) if times else None), max(r[3] for r in rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--plugin", default=None, help="an effect that reads only the current frame (Kx-Wendrake)")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    host = os.path.join(build, "bin", "sparkhost")
    plugin = os.path.abspath(a.plugin or os.path.join(build, "plugins", "Kx-Wendrake.spark_x86_64"))
    for need in (host, plugin):
        if not os.path.exists(need):
            raise SystemExit("bench_run_files: %s is missing; build it first" % need)
    work = tempfile.mkdtemp(prefix="bench_run_files.")
    failed = False
    try:
        env_home = os.path.join(work, "home")
        os.mkdir(env_home)
        os.environ["KX_HOME_DIR"] = env_home
        stray = os.path.join(work, "stray")
        os.mkdir(stray)
        write_clip(stray, "c", list(range(1, 7)) + [9999999])
        eight = os.path.join(work, "eight")
        os.mkdir(eight)
        write_clip(eight, "c", range(1, 9))
        still = os.path.join(work, "still")
        os.makedirs(os.path.join(still, "o"))
        write_clip(still, "s", [1])
        base = [host, plugin, "--quiet"]
        cases = [
            ("6 frames and c.9999999.tif, --frames 1-2", stray, 0,
             base + ["--clip", "0=c.####.tif", "--frames", "1-2", "--out", "o.####.tif"], None),
            ("8 frames, --frames 1-99999999 (refused)", eight, 1,
             base + ["--clip", "0=c.####.tif", "--frames", "1-99999999", "--out", "o.####.tif"], None),
            ("still clip, --frames 1-100000, first frame", still, None,
             base + ["--clip", "0=s.0001.tif", "--frames", "1-100000", "--out", "o/o.######.tif"], "o/o.000001.tif"),
        ]
        print("%-46s %10s %10s  %s" % ("run", "seconds", "peak MB", "verdict"))
        for name, cwd, want, argv, first in cases:
            rows = []
            for _ in range(2):
                if first:
                    shutil.rmtree(os.path.join(cwd, "o"))
                    os.mkdir(os.path.join(cwd, "o"))
                rows.append(run(argv, cwd, first))
            status, err, seconds, peak = best(rows)
            why = []
            if want is not None and status != want:
                why.append("exit %s, not %d: %s" % (status, want, err.strip().splitlines()[-1:] or ""))
            if seconds is None or seconds > TIME_GOAL:
                why.append("over %.1f s" % TIME_GOAL)
            if peak > MEMORY_GOAL:
                why.append("over %d MB" % MEMORY_GOAL)
            failed |= bool(why)
            print("%-46s %10s %10.0f  %s" % (name, "-" if seconds is None else "%.3f" % seconds, peak,
                                            "NO: " + "; ".join(why) if why else "ok"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
