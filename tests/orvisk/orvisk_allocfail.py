"""orvisk with one allocation failed at a time, beside the protocol client of
orvisk_client.py (whose Client, block and texture it uses).

    orvisk_allocfail.py PHASE ORVISK INJECTOR WORKDIR [--mode at|from] [--runs K] [--seed S]
                        [--jobs J] [--table]

Each run starts its own service (debug level 4, so that the log's own
allocations are among those failed) on a free loopback port with the
injector (libkxfailalloc.so) preloaded, failing the N-th allocation counted
from PHASE: "main" (the service's start) or "request" (the service arms
that phase as a connection's work thread takes a request). A client then
asks for one flow on a small pair with warps made from it: OPEN, NEW_PAIR,
FLOW_SETUP, ANALYZE, GET_FLOWS, IN_BETWEEN of two frames, MOTION_BLUR of
three samples, CLOSE. A run is ok when:
  - the service refuses to start, with a message on standard error and a
    status that is not 0, or it answers pings;
  - the client's requests are served with the frames of an undisturbed
    run, or one is refused with the protocol's failure byte (after which
    the connection is still in step: CLOSE is answered) or its connection
    closed, within seconds (never the client's own time limit);
  - after it the service answers a ping, and a second client's flow is
    served whole and right;
  - SIGTERM stops it with status 0 within seconds, and it never dies of a
    signal (its own handlers report one as "call_exit_handlers_abend").
With --mode from, every allocation from the N-th on fails: the second
client's flow may then be refused too, but never hang or come back wrong.
An undisturbed run first counts the allocations to the end of the phase's
first flow; N then takes every value up to that count when there are at
most K of them (default 160), else an even spread with random picks
between. J runs (default 3) go at once.

Exits 0 when every run is ok, else prints the faults and exits 1. With
--table, prints the runs by outcome.
"""

import argparse
import concurrent.futures
import ctypes
import os
import random
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvisk_client import (ANALYZE, CLOSE, DONE, FLOW_SETUP, GET_FLOWS, IN_BETWEEN, MOTION_BLUR,  # noqa: E402
                           NEW_PAIR, OK, OPEN, POLL, REFUSED, Client, block, texture)

import numpy as np  # noqa: E402

# How long a step of the protocol may take before the run counts as hung:
# the small pair's flow takes milliseconds.
STEP_SECS = 5.0
START_SECS = 5.0
STOP_SECS = 5.0
W, H, DX, DY = 96, 72, 1.0, 0.5
BLUR_JITTER = 2


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def pinged(port, wait=0.2):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(wait)
    try:
        u.sendto(b"", ("127.0.0.1", port))
        return len(u.recvfrom(1024)[0]) > 0
    except OSError:
        return False
    finally:
        u.close()


def die_with_parent():
    # A sweep killed by its test's time limit takes its service with it.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Service:
    def __init__(self, program, injector, phase, at, home, report=None, mode="at"):
        self.home = home
        os.makedirs(home, exist_ok=True)
        self.port = free_port()
        env = dict(os.environ, KX_HOME_DIR=home, LD_PRELOAD=injector, KX_FAILALLOC_START=phase,
                   KX_FAILALLOC_LOG=os.path.join(home, "failed"))
        if at:
            env["KX_FAILALLOC_AT" if mode == "at" else "KX_FAILALLOC_FROM"] = str(at)
        if report:
            env["KX_FAILALLOC_REPORT"] = report
        self.out_path = os.path.join(home, "out")
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([program, "-noservice", "-p", str(self.port), "-d", "4"], env=env,
                                         stdout=out, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)

    def started(self):
        """True once it answers a ping; False once it has ended, or when it
        neither answered nor ended within START_SECS (then `hung` is set and
        it is killed)."""
        self.hung = False
        end = time.monotonic() + START_SECS
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                return False
            if pinged(self.port, 0.05):
                return True
        self.hung = True
        self.kill()
        return False

    def stop(self):
        """Its status after SIGTERM: the exit status, -signal, or None when
        it did not end within STOP_SECS (then it is killed)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(STOP_SECS)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


_pair = []


def pair():
    if not _pair:
        _pair.extend((texture(W, H, 0, 0, 3), texture(W, H, DX, DY, 3)))
    return _pair


def flow(port, expected=None):
    """One flow on the small pair, with an in-between and a blur made from
    it: "served" (every step 'E' and, when `expected` is given, every frame
    as in the undisturbed run), "refused" (a step answered 0x60 or the
    connection closed), "hung" (a step not answered within STEP_SECS) or
    "wrong". Returns the outcome and the frames received."""
    a, b = pair()
    try:
        c = Client(port)
    except OSError:
        return "refused", None
    c.s.settimeout(STEP_SECS)
    frames = []
    try:
        got = exchange(c, a, b, frames)
        if got == "refused" and getattr(c, "refused_in_stream", False):
            # A refusal leaves the connection in step: what the refused
            # request still had to send was taken, and CLOSE is answered.
            try:
                got = "refused" if command(c, CLOSE, 2) == OK * 2 else "wrong"
            except OSError:
                got = "wrong"
    except socket.timeout:
        return "hung", None
    except OSError:
        return "refused", None
    finally:
        c.close()
    if got == "served" and expected is not None and not same_frames(frames, expected):
        got = "wrong"
    return got, frames


def same_frames(frames, expected):
    """The flows and in-betweens exactly as expected; the blur within
    BLUR_JITTER, since its samples are jittered by a generator the whole
    service shares, whose place differs once another blur has run."""
    if len(frames) != len(expected):
        return False
    exact = all(np.array_equal(x, y) for x, y in zip(frames[:-1], expected[:-1]))
    diff = np.abs(frames[-1].astype(np.float64) - expected[-1].astype(np.float64))
    return exact and frames[-1].shape == expected[-1].shape and diff.max() <= BLUR_JITTER


def answer(seq, expected):
    """"served" when seq is what a served step says; "refused" when it
    stops at 0x60 (or short: the connection closed) after bytes that went
    as they should; "wrong" otherwise."""
    if seq == expected:
        return "served"
    good = seq.find(REFUSED)
    good = len(seq) if good < 0 else good
    if seq[:good] != expected[:good] or (good == len(seq) and len(seq) >= len(expected)):
        return "wrong"
    return "refused"


def steps(c, n):
    """Up to n status bytes: a refusal (0x60) ends the command, and so does
    the connection's end."""
    seq = b""
    c.refused_in_stream = False
    while len(seq) < n:
        got = c.byte()
        seq += got
        if got in (REFUSED, b""):
            c.refused_in_stream = got == REFUSED
            break
    return seq


def command(c, code, n, **values):
    c.s.sendall(block(c.order, command=code, **dict(c.params, **values)))
    return steps(c, n)


def exchange(c, a, b, frames):
    """OPEN, NEW_PAIR, FLOW_SETUP, ANALYZE, GET_FLOWS, IN_BETWEEN of two
    frames, MOTION_BLUR of three samples and CLOSE, each step's status
    read as it comes; the frames received are appended to `frames`."""
    # An OPEN refused (the service busy, or without a record for the
    # connection) is answered whole, 'E' 0x60 'E', and the connection ends.
    c.s.sendall(block(c.order, command=OPEN, **c.params))
    seq = c.bytes(3)
    c.refused_in_stream = False
    if seq != OK * 3:
        return "refused" if seq == OK + REFUSED + OK else answer(seq, OK * 3)
    seq = command(c, NEW_PAIR, 2)
    if seq == OK * 2:
        c.send_image(a)
        seq += steps(c, 1)
        if seq == OK * 3:
            c.send_image(b)
            seq += steps(c, 2)
    if seq != OK * 5:
        return answer(seq, OK * 5)
    seq = command(c, FLOW_SETUP, 3)
    if seq != OK * 3:
        return answer(seq, OK * 3)
    seq = command(c, ANALYZE, 2)
    if seq != OK * 2:
        return answer(seq, OK * 2)
    while True:
        got = c.byte()
        if got != POLL:
            break
        c.s.sendall(POLL)
        if c.byte() != POLL:
            return "refused"
    seq = got + steps(c, 1)
    if seq != DONE + OK:
        return answer(seq, DONE + OK)
    # The flows, a half-way frame of the pair's motion and a blur of three
    # samples.
    for code, n, values, count in ((GET_FLOWS, 3, {}, 1), (IN_BETWEEN, 3, {"inbetween_count": 2}, 2),
                                   (MOTION_BLUR, 4, {"inbetween_count": 3, "blur_slope": 0.0}, 1)):
        seq = command(c, code, n, **values)
        if seq != OK * n:
            return answer(seq, OK * n)
        for _ in range(count):
            image = c.get_image()
            if image is None:
                return "refused"
            frames.append(image)
        seq = steps(c, 1)
        if seq != OK:
            return answer(seq, OK)
    if not flows_right(frames[0]) or not np.array_equal(frames[1], a):
        return "wrong"
    return answer(command(c, CLOSE, 2), OK * 2)


def flows_right(flows):
    h, w, _ = flows.shape
    m = 6
    med = [float(np.median(flows[m:h - m, m:w - m, i])) for i in range(4)]
    return (abs(med[0] - DX) <= 0.15 and abs(med[1] - DY) <= 0.15 and abs(med[2] + DX) <= 0.15 and
            abs(med[3] + DY) <= 0.15)


def abend(text):
    """The signal the service's own handlers reported dying of, if any."""
    m = re.search(r"call_exit_handlers_abend\( (\d+) \)", text)
    return int(m.group(1)) if m else None


def one_run(args, at, expected):
    """The run's outcome: "ok: <how>" or "<fault>: <detail>"."""
    home = os.path.join(args.workdir, "run-%s-%d" % (args.phase, at))
    s = Service(args.orvisk, args.injector, args.phase, at, home, mode=args.mode)
    first = "not asked"
    try:
        if not s.started():
            status = s.proc.returncode
            said = [line for line in s.output().splitlines() if line.startswith("orvisk: ")]
            if s.hung:
                return "hang: no ping and no exit within %g s" % START_SECS
            if status < 0 or abend(s.output()):
                return "signal: %s at start" % signal.Signals(abend(s.output()) or -status).name
            if status == 0 or not said:
                return "vague: start ended with status %d, saying %r" % (status, said)
            return "ok: refused to start (%d, %s)" % (status, said[-1])
        first, _ = flow(s.port, expected)
        if first in ("hung", "wrong"):
            return "%s: first client's flow" % first
        if not pinged(s.port, 2.0):
            return "bystander: no ping after the first client (%s)" % first
        second, _ = flow(s.port, expected)
        if second != "served" and (args.mode == "at" or second != "refused"):
            return "bystander: second client's flow %s after the first's %s" % (second, first)
        status = s.stop()
        if status is None:
            return "nostop: SIGTERM did not stop it within %g s (first client %s)" % (STOP_SECS, first)
        if status < 0 or abend(s.output()):
            return "signal: %s when stopped (first client %s)" % (
                signal.Signals(abend(s.output()) or -status).name, first)
        if status != 0:
            return "other: stopped with status %d (first client %s)" % (status, first)
        return "ok: first client %s" % first
    finally:
        s.kill()


def undisturbed(args):
    """The allocations counted in the phase of an undisturbed first flow,
    and the frames that flow gives."""
    report = os.path.join(args.workdir, "count-%s" % args.phase)
    home = os.path.join(args.workdir, "count-%s-home" % args.phase)
    s = Service(args.orvisk, args.injector, args.phase, 0, home, report)
    try:
        if not s.started():
            sys.exit("undisturbed service did not start:\n" + s.output())
        got, frames = flow(s.port)
        if got != "served":
            sys.exit("undisturbed flow %s" % got)
        if s.stop() != 0:
            sys.exit("undisturbed service did not stop cleanly")
    finally:
        s.kill()
    with open(report) as f:
        return int(f.read().split()[1]), frames


def picks(count, most, seed):
    if count <= most:
        return list(range(1, count + 1))
    rng = random.Random(seed)
    spread = {1 + (count - 1) * i // max(most // 2 - 1, 1) for i in range(most // 2)}
    while len(spread) < most:
        spread.add(rng.randint(1, count))
    return sorted(spread)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("phase", choices=["main", "request"])
    p.add_argument("orvisk")
    p.add_argument("injector")
    p.add_argument("workdir")
    p.add_argument("--mode", choices=["at", "from"], default="at")
    p.add_argument("--runs", type=int, default=160)
    p.add_argument("--seed", type=int, default=54)
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--table", action="store_true")
    args = p.parse_args()
    started = time.monotonic()
    count, expected = undisturbed(args)
    ns = picks(count, args.runs, args.seed)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        outcomes = list(pool.map(lambda at: one_run(args, at, expected), ns))
    classes = {}
    faults = 0
    for at, outcome in zip(ns, outcomes):
        kind, _, detail = outcome.partition(": ")
        key = kind if kind != "ok" else "ok: " + detail.split(" (")[0]
        classes[key] = classes.get(key, 0) + 1
        if kind != "ok":
            faults += 1
            try:
                with open(os.path.join(args.workdir, "run-%s-%d" % (args.phase, at), "failed")) as f:
                    site = f.readline().strip()
            except OSError:
                site = "no allocation failed"
            print("N=%d %s [%s]" % (at, outcome, site), flush=True)
    print("%s, failing %s: %d allocations counted to the first flow's end, %d runs in %.1f s" %
          (args.phase, "the N-th" if args.mode == "at" else "every one from the N-th on", count, len(ns),
           time.monotonic() - started))
    if args.table or faults:
        for key in sorted(classes):
            print("  %-28s %d" % (key, classes[key]))
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
