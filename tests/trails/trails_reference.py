#!/usr/bin/python3
"""An independent model of the three trail effects, from host frames to host
frames: the host's 8-bit or 12-bit pixels to the framework's 15-bit values and
16-bit working images, the matte cut-out, the Porter-Duff over in single
precision, the fade and decay products rounded to the nearest integer, and
back to the host's depth. Blurs are not modelled.

usage: trails_reference.py JOB
JOB is a text file of "key value..." lines:
  effect fennick|dolvey|harrowel
  size W H
  depth 8|12
  clip I PATH0 PATH1 ...      (host frames of clip I, frame 0 first)
  set NAME VALUE              (endurance, fade, premultiplied, composite,
                               matte_premultiply, decay)
  render FRAME RESTART OUT    (a render of FRAME, RESTART 1 when the trail
                               starts anew there; the result goes to OUT)
Settings given by "set" hold for the renders after them.
"""
import sys

import numpy as np

f32 = np.float32
NORM16 = 1.5259021893143654e-05  # the library's 1/65535, in double
K = f32(NORM16)
FULL = 65535


def low_bits(h, w):
    return np.fromfunction(lambda y, x, c: (x + 2 * y + 5 * c) & 0xF, (h, w, 3), dtype=np.int64)


class Host:
    def __init__(self, w, h, depth):
        self.w, self.h, self.depth = w, h, depth

    def to16(self, path):
        """A host frame as the effects' 16-bit RGBA (alpha from the opaque 15-bit value)."""
        if self.depth == 8:
            v = np.fromfile(path, dtype=np.uint8).reshape(self.h, self.w, 3).astype(np.int64)
            v15 = (v << 7) | (v >> 1)
        else:
            v = np.fromfile(path, dtype=np.uint16).reshape(self.h, self.w, 3).astype(np.int64) >> 4
            v15 = (v << 3) | (v >> 9)
        out = np.empty((self.h, self.w, 4), dtype=np.int64)
        out[..., :3] = v15 << 1
        out[..., 3] = 0x7FFF << 1
        return out

    def to_host(self, img16):
        v = img16[..., :3] >> 1
        if self.depth == 8:
            return np.minimum(v >> 7, 255).astype(np.uint8)
        t = np.where(v >= 32760, 4095, v >> 3)
        return ((t << 4) | low_bits(self.h, self.w)).astype(np.uint16)


def store(v):
    """Single-precision result to 16-bit: limited above, truncated."""
    v = np.asarray(v, dtype=np.float64)
    out = np.where(v >= FULL, FULL, np.floor(np.where(v > 0, v, 0)))
    return out.astype(np.int64)


def round16(v):
    """Double-precision result to 16-bit: limited, nearest (halves up)."""
    v = np.where(v > 0, v, 0.0)
    v = np.minimum(v, float(FULL))
    return np.floor(v + 0.5).astype(np.int64)


def over(a, b, premultiplied):
    pa, pb = a.astype(f32), b.astype(f32)
    aA = pa[..., 3] * K
    aB = pb[..., 3] * K
    one = f32(1)
    fb = one - aA
    out = np.empty_like(a)
    if premultiplied:
        for j in range(4):
            out[..., j] = store(pa[..., j] * one + pb[..., j] * fb)
        return out
    alpha = pa[..., 3] * one + pb[..., 3] * fb
    alpha = np.where(alpha > f32(FULL), f32(FULL), alpha).astype(f32)
    ao = alpha * K
    live = ao > f32(1e-6)
    inv = np.where(live, one / np.where(live, ao, one), one).astype(f32)
    for j in range(3):
        col = pa[..., j] * aA * one + pb[..., j] * aB * fb
        col = np.where(live, col * inv, col).astype(f32)
        out[..., j] = store(col)
    out[..., 3] = store(alpha)
    return out


def apply_matte(x, m, premultiply):
    x = x.copy()
    if premultiply:
        x = round16((x * m).astype(np.float64) * NORM16)
    x[..., 3] = m[..., 0]
    return x


def main():
    lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
    effect = None
    w = h = depth = 0
    clips = {}
    opts = {"endurance": 10, "fade": 5, "premultiplied": 0, "composite": 0, "matte_premultiply": 0, "decay": 20.0}
    acc = None
    for words in lines:
        key = words[0]
        if key == "effect":
            effect = words[1]
        elif key == "size":
            w, h = int(words[1]), int(words[2])
        elif key == "depth":
            depth = int(words[1])
        elif key == "clip":
            clips[int(words[1])] = words[2:]
        elif key == "set":
            opts[words[1]] = float(words[2])
        elif key == "render":
            host = Host(w, h, depth)
            n, restart, out_path = int(words[1]), int(words[2]), words[3]

            def frame(clip, f):
                paths = clips[clip]
                return host.to16(paths[min(max(f, 0), len(paths) - 1)])

            premult = bool(opts["premultiplied"])
            if effect == "fennick":
                E, F = int(opts["endurance"]), int(opts["fade"])
                start, steps = max(n - E, 0), min(E, n)
                fade = min(F, steps)
                result = np.zeros((h, w, 4), dtype=np.int64)
                for i in range(steps + 1):
                    t = apply_matte(frame(0, start + i), frame(2, start + i), False)
                    if i < fade:
                        ratio = float(f32(i) / f32(fade))
                        t[..., 3] = round16(t[..., 3].astype(np.float64) * ratio)
                    result = over(t, result, premult)
                if opts["composite"]:
                    result = over(result, frame(1, n), premult)
            elif effect == "dolvey":
                x = apply_matte(frame(0, n), frame(2, n), bool(opts["matte_premultiply"]))
                acc = over(x, x, premult) if restart else over(x, acc, premult)
                result = over(acc, frame(1, n), premult) if opts["composite"] else acc
            elif effect == "harrowel":
                f = (69.0 + float(f32(opts["decay"]))) / 100.0
                if restart:
                    acc = frame(0, n)
                else:
                    x = apply_matte(frame(0, n), frame(1, n), bool(opts["matte_premultiply"]))
                    acc = round16(over(x, acc, premult).astype(np.float64) * f)
                result = acc
            else:
                sys.exit("unknown effect")
            host.to_host(result).tofile(out_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
