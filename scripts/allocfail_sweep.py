#!/usr/bin/python3
"""Fails one allocation at a time (or every one from the N-th on) in small
sparkhost renders of the effects, with the test injector preloaded, and
tables how each run ended.

A run ends well with exit 0 and frames byte-identical to the undisturbed
run's, or with exit 1 and a message that says memory ran out. Anything else
is a fault: a signal, a hang, exit 0 with a frame missing or different, a
frame's temporary left beside the outputs, or a failure whose message does
not say memory ran out.

    scripts/allocfail_sweep.py --build build-opt [--effects Quolt,Lumbrel]
        [--mode at|from] [--depth 8|12] [--procs N] [--runs K] [--jobs J]

The undisturbed run counts the allocations the project's code makes once
rendering has started (--start render, or from the plug-in's load with
--start load); every N is swept where there are at most --runs of them,
else an even spread plus random picks.
"""

import argparse
import hashlib
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

EFFECTS = ["Drimmel", "Fire", "Lumbrel", "Quolt", "Brisane", "Mendrow", "Caskell", "Tervant", "Fennick",
           "Dolvey", "Harrowel", "Orrisel", "Pallenby", "Flare", "Wendrake"]
FLOW_EFFECTS = {"Quolt", "Brisane", "Mendrow", "Caskell", "Tervant"}
MEMORY_WORDS = ("out of memory", "ran out of memory", "memory ran out", "no memory", "cannot allocate memory")
CLASSES = ["ok", "clean", "signal", "hang", "wrong", "temp", "vague", "other"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_clip(folder, frames, width, height):
    import cv2
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_demo_clip
    for i in range(1, frames + 1):
        img = make_demo_clip.frame(i - 1, frames, width, height)
        cv2.imwrite(os.path.join(folder, "c.%04d.tif" % i), img, [cv2.IMWRITE_TIFF_COMPRESSION, 1])
    return os.path.join(folder, "c.####.tif")


def clip_count(build, plugin, env):
    listed = subprocess.run([os.path.join(build, "bin", "sparkhost"), plugin, "--list"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in listed.stdout.splitlines():
        if line.startswith("Clips: "):
            return int(line.split()[1])
    return 1


def frames_digest(folder):
    digest = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                digest[name] = hashlib.sha256(f.read()).hexdigest()
    return digest


class Sweep:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.build = os.path.abspath(args.build)
        self.shim = os.path.join(self.build, "tests", "libkxfailalloc.so")
        if not os.path.exists(self.shim):
            raise SystemExit("allocfail_sweep: no %s (build the kxfailalloc target, without sanitizers)" % self.shim)
        w, h = (int(v) for v in args.size.split("x"))
        self.clip = write_clip(work, args.frames, w, h)
        self.env = dict(os.environ)
        home = os.path.join(work, "home")
        os.makedirs(home, exist_ok=True)
        for k in ("KX_HOME_DIR", "DIR_KX", "TERVANT_WORK_AREA"):
            self.env[k] = home if k != "TERVANT_WORK_AREA" else os.path.join(home, "TervantWorkArea")
        self.orvisk = None
        self.flow = []

    def start_orvisk(self):
        port = free_port()
        env = dict(self.env)
        self.orvisk = subprocess.Popen([os.path.join(self.build, "bin", "orvisk"), "-noservice", "-p", str(port)],
                                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        self.flow = ["--flow-server", "127.0.0.1:%d" % port]

    def stop_orvisk(self):
        if self.orvisk:
            self.orvisk.send_signal(signal.SIGTERM)
            try:
                self.orvisk.wait(10)
            except subprocess.TimeoutExpired:
                self.orvisk.kill()
                self.orvisk.wait()
                print("allocfail_sweep: orvisk did not stop on SIGTERM", file=sys.stderr)

    def argv(self, effect, out):
        a = self.args
        plugin = os.path.join(self.build, "plugins", "Kx-%s.spark_x86_64" % effect)
        argv = [os.path.join(self.build, "bin", "sparkhost"), plugin, "--frames", "1-%d" % a.frames, "--quiet",
                "--depth", str(a.depth), "--procs", str(a.procs), "--out", os.path.join(out, "o.####.tif")]
        if a.keep_going:
            argv.append("--keep-going")
        for n in range(self.clips[effect]):
            argv += ["--clip", "%d=%s" % (n, self.clip)]
        if effect in FLOW_EFFECTS:
            argv += self.flow
        return argv

    def run(self, effect, n, tag):
        out = tempfile.mkdtemp(prefix="%s-%s-" % (effect, tag), dir=self.work)
        env = dict(self.env)
        env["LD_PRELOAD"] = self.shim
        env["KX_FAILALLOC_START"] = self.args.start
        report = os.path.join(out, ".report")
        log = os.path.join(out, ".log")
        env["KX_FAILALLOC_REPORT"] = report
        env["KX_FAILALLOC_LOG"] = log
        if n:
            env["KX_FAILALLOC_AT" if self.args.mode == "at" else "KX_FAILALLOC_FROM"] = str(n)
        try:
            p = subprocess.run(self.argv(effect, out), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True, errors="replace", timeout=self.args.timeout)
            rc, err = p.returncode, p.stderr
        except subprocess.TimeoutExpired as e:
            rc, err = None, (e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or ""))
        counted = None
        try:
            counted = int(open(report).read().split()[1])
        except (OSError, ValueError, IndexError):
            pass
        where = open(log).read().strip() if os.path.exists(log) else ""
        for f in (report, log):
            if os.path.exists(f):
                os.unlink(f)
        return rc, err, out, counted, where

    def classify(self, effect, rc, err, out):
        names = os.listdir(out)
        if any(".kxpart-" in n for n in names):
            return "temp"
        if rc is None:
            return "hang"
        if rc < 0:
            return "signal"
        if rc == 0:
            return "ok" if frames_digest(out) == self.baseline[effect] else "wrong"
        if rc == 1:
            low = err.lower()
            return "clean" if any(w in low for w in MEMORY_WORDS) else "vague"
        return "other"

    def sweep(self, effect):
        rc, err, out, counted, _ = self.run(effect, 0, "base")
        if rc != 0 or counted is None:
            print("%s: the undisturbed run failed (exit %s): %s" % (effect, rc, err.strip()[:300]))
            return None
        self.baseline[effect] = frames_digest(out)
        shutil.rmtree(out, ignore_errors=True)
        total = counted
        if total <= self.args.runs:
            ns = list(range(1, total + 1))
        else:
            rng = random.Random(self.args.seed)
            half = self.args.runs // 2
            ns = sorted(set([1 + (total - 1) * i // max(half - 1, 1) for i in range(half)] +
                            rng.sample(range(1, total + 1), self.args.runs - half)))
        counts = {c: 0 for c in CLASSES}
        faults = []
        with ThreadPoolExecutor(self.args.jobs) as pool:
            results = list(pool.map(lambda n: (n, self.run(effect, n, str(n))), ns))
        for n, (rc, err, out, _, where) in results:
            c = self.classify(effect, rc, err, out)
            counts[c] += 1
            if c not in ("ok", "clean"):
                last = [l for l in err.strip().splitlines() if l.strip()][-2:]
                faults.append("  %s N=%d exit=%s %s | %s" % (c, n, rc, where, " / ".join(last)[:400]))
            shutil.rmtree(out, ignore_errors=True)
        return total, len(ns), counts, faults


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build-opt")
    ap.add_argument("--effects", default=",".join(EFFECTS))
    ap.add_argument("--mode", choices=["at", "from"], default="at")
    ap.add_argument("--start", default="render", help="render, load or main")
    ap.add_argument("--depth", type=int, default=8)
    ap.add_argument("--procs", type=int, default=1)
    ap.add_argument("--frames", type=int, default=3)
    ap.add_argument("--size", default="96x64")
    ap.add_argument("--runs", type=int, default=400, help="at most this many N an effect")
    ap.add_argument("--jobs", type=int, default=max(os.cpu_count() // 2, 1))
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep-going", action="store_true")
    args = ap.parse_args()
    effects = [e for e in args.effects.split(",") if e]
    work = tempfile.mkdtemp(prefix="allocfail-")
    sweep = Sweep(args, work)
    sweep.baseline = {}
    sweep.clips = {e: clip_count(sweep.build, os.path.join(sweep.build, "plugins", "Kx-%s.spark_x86_64" % e),
                                 sweep.env) for e in effects}
    if FLOW_EFFECTS & set(effects):
        sweep.start_orvisk()
    bad = 0
    rows = []
    try:
        for e in effects:
            r = sweep.sweep(e)
            if r is None:
                bad += 1
                continue
            total, runs, counts, faults = r
            rows.append((e, total, runs, counts))
            bad += sum(counts[c] for c in CLASSES if c not in ("ok", "clean"))
            for f in faults:
                print("%s%s" % (e, f))
            sys.stdout.flush()
    finally:
        sweep.stop_orvisk()
        shutil.rmtree(work, ignore_errors=True)
    print("%-9s %7s %5s " % ("effect", "allocs", "runs") + " ".join("%6s" % c for c in CLASSES))
    for e, total, runs, counts in rows:
        print("%-9s %7d %5d " % (e, total, runs) + " ".join("%6d" % counts[c] for c in CLASSES))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
