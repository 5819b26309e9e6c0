#!/usr/bin/python3
"""An independent model of one frozen fire frame, from host frames to a host
frame: the fuel's luma seeds both heat and smoke, the heat is coloured
through the six-stop ramp, the smoke sets the alpha, and the fire is laid
over the background (or given out as a matte).

usage: fire_reference.py FUEL.raw BACK.raw OUT.raw W H DEPTH HOTBASE COLDBASE
       S0..S5 R0 G0 B0 .. R5 G5 B5 COLD_T HOT_T MATTE PREMULTIPLY
(colours in host bytes; MATTE and PREMULTIPLY 0 or 1)
"""
import sys

import numpy as np

f32 = np.float32


def host_low_bits(w, h):
    y, x, c = np.meshgrid(np.arange(h), np.arange(w), np.arange(3), indexing="ij")
    return (x + 2 * y + 5 * c) & 0xF


def read15(path, w, h, depth):
    if depth == 8:
        v = np.fromfile(path, dtype=np.uint8).reshape(h, w, 3).astype(np.int64)
        return (v << 7) | (v >> 1)
    v = np.fromfile(path, dtype=np.uint16).reshape(h, w, 3).astype(np.int64) >> 4
    return (v << 3) | (v >> 9)


def write_host(v15, w, h, depth, path):
    if depth == 8:
        np.minimum(v15 >> 7, 255).astype(np.uint8).tofile(path)
    else:
        top = np.where(v15 >= 32760, 4095, v15 >> 3)
        ((top << 4) | host_low_bits(w, h)).astype(np.uint16).tofile(path)


def ramp(t, stops, colours):
    """The piecewise-linear map of the six stops; t is clamped already."""
    out = np.empty(t.shape + (3,), dtype=f32)
    flat_t = t.reshape(-1)
    flat = out.reshape(-1, 3)
    for i, v in enumerate(flat_t):
        if v <= stops[0]:
            flat[i] = colours[0]
        elif v >= stops[5]:
            flat[i] = colours[5]
        else:
            k = next(k for k in range(1, 6) if stops[k] > v)
            step = (colours[k] - colours[k - 1]) * f32(v - stops[k - 1])
            flat[i] = colours[k - 1] + step / f32(stops[k] - stops[k - 1])
    return out


def level(v, lo, hi):
    """Position of v between lo and hi, clamped to 0..1, in single precision
    through the reciprocal of the guarded span."""
    s = f32(1.0 / (float(f32(hi - lo)) + 1e-7))
    return np.clip((v - lo) * s, 0, 1).astype(f32)


def to15(x):
    """Unit value to 16 bits, rounded in single precision, then the one-bit
    shift to 15 bits."""
    return (x.astype(f32) * f32(65535) + f32(0.5)).astype(np.int64) >> 1


def main():
    fuel_path, back_path, out_path = sys.argv[1:4]
    w, h, depth = (int(v) for v in sys.argv[4:7])
    rest = [float(v) for v in sys.argv[7:]]
    lo, hi = f32(rest[0]), f32(rest[1])
    stops = [f32(v) for v in rest[2:8]]
    colour_bytes = np.array(rest[8:26], dtype=np.int64).reshape(6, 3)
    colours = (((colour_bytes << 7) | (colour_bytes >> 1)) / f32(32767)).astype(f32)
    cold_t, hot_t = f32(rest[26]), f32(rest[27])
    matte, premultiply = int(rest[28]), int(rest[29])

    fuel = read15(fuel_path, w, h, depth)
    back = read15(back_path, w, h, depth)
    # Heat and smoke alike: the channel sum times the single-precision 1/98304.
    luma = (fuel.sum(axis=2).astype(f32) * f32(1.0 / 98304)).astype(f32)

    fire = to15(ramp(level(luma, lo, hi), stops, colours))
    alpha = to15(level(luma, cold_t, hot_t))[..., None]

    if matte:
        out = np.repeat(alpha, 3, axis=2)
    else:
        inv = 32767 - alpha
        front = (fire * alpha) >> 15 if premultiply else fire
        out = np.minimum(front + ((back * inv) >> 15), 32767)
    write_host(out, w, h, depth, out_path)


main()
