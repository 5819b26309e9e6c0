#!/usr/bin/python3
"""An independent model of the flare effect, for comparison with what
Kx-Flare renders through the stand-in host at full resolution.

usage: flare_reference.py LIGHT.raw BACK.raw RESULT_LOW.raw OUT.raw W H DEPTH
                          NAME=VALUE...

LIGHT.raw and BACK.raw are host frames (8-bit R, G, B bytes, or 12-bit three
native 16-bit words a pixel, value in the top 12 bits), row 0 at the bottom.
RESULT_LOW.raw is the host's result buffer before the render (its low 4 bits
survive in 12-bit mode). The controls are given in host units by the names
below (anything not given keeps its default). OUT.raw receives the host frame
the effect must produce.

The model is written from the effect's description: the Park-Miller
generator with a 32-entry shuffle, the CIE 1931 observer from colord's table
at 5 nm (four decimals, linear in between) with the default primaries, the
Fraunhofer pattern of one slit and of two slits, the kernels, the thresholded
light map with its ghosts, the splat and the contrast table. Single-precision
steps go through the C library's float functions (ctypes), so that the
rounding is that of the C library rather than numpy's own vector code.
"""
import ctypes
import math
import sys
from decimal import Decimal, ROUND_HALF_UP

import numpy as np

LIBM = ctypes.CDLL("libm.so.6")
for _name in ("sinf", "cosf", "asinf", "powf", "sqrtf", "ceilf"):
    getattr(LIBM, _name).restype = ctypes.c_float
LIBM.sinf.argtypes = LIBM.cosf.argtypes = LIBM.asinf.argtypes = [ctypes.c_float]
LIBM.sqrtf.argtypes = LIBM.ceilf.argtypes = [ctypes.c_float]
LIBM.powf.argtypes = [ctypes.c_float, ctypes.c_float]

F32 = np.float32
PI = 3.1415926
TWO_PI = 6.2831852
FULL = 32767

DEFAULTS = {
    "lmap": 0, "match": 1, "scale_x": 20.0, "scale_y": 20.0, "low": 90.0, "high": 100.0,
    "cx": 20.0, "cy": 30.0, "aperture": 4.0, "fringes": 100, "halo": 50.0, "frnstr": 50.0,
    "contrast": 135.0, "streaks": 2, "mono": 5.0, "length": 75, "rot": 0.0, "sstrength": 10.0,
    "glow_radius": 10.0, "glow": 40.0, "reflections": 0, "reflectivity": 20.0, "refl_scale": 100.0,
    "aspect": 1.0,
}


def f32(v):
    return float(F32(v))


class Ran1:
    """Park-Miller minimal standard with Bays-Durham shuffle, as a float."""
    IA, IM, IQ, IR, NTAB = 16807, 2147483647, 127773, 2836, 32
    NDIV = 1 + (IM - 1) // NTAB
    AM = F32(4.656613e-10)
    RNMX = F32(0.9999999)

    def __init__(self):
        self.idum = 0
        self.iy = 0
        self.iv = [0] * self.NTAB

    def step(self):
        k = self.idum // self.IQ
        self.idum = self.IA * (self.idum - k * self.IQ) - self.IR * k
        if self.idum < 0:
            self.idum += self.IM

    def restart(self):
        self.idum = 1
        for j in range(self.NTAB + 7, -1, -1):
            self.step()
            if j < self.NTAB:
                self.iv[j] = self.idum
        self.iy = self.iv[0]

    def draw(self):
        self.step()
        j = self.iy // self.NDIV
        self.iy = self.iv[j]
        self.iv[j] = self.idum
        v = F32(F32(self.iy) * self.AM)
        return float(min(v, self.RNMX))


def observer():
    """x-bar, y-bar, z-bar at 400..700 nm from colord's 5 nm table."""
    path = "/usr/share/colord/cmf/CIE1931-2deg-XYZ.cmf"
    start = None
    rows = []
    in_data = False
    for line in open(path, encoding="ascii"):
        w = line.split()
        if not w:
            continue
        if w[0] == "SPECTRAL_START_NM":
            start = int(float(w[1]))
        elif w[0] == "BEGIN_DATA":
            in_data = True
        elif w[0] == "END_DATA":
            in_data = False
        elif in_data:
            rows.append(w)
    q = Decimal("0.0001")
    table = {}
    for i in range(len(rows[0])):
        nm = start + 5 * i
        if 380 <= nm <= 780:
            table[nm] = [float(Decimal(r[i]).quantize(q, rounding=ROUND_HALF_UP)) for r in rows]
    out = np.zeros((3, 301))
    for k, nm in enumerate(range(400, 701)):
        lo = nm - (nm - 380) % 5
        m = nm - lo
        for c in range(3):
            a = table[lo][c]
            b = table[lo + 5][c] if m else a
            out[c, k] = a + m * 0.2 * (b - a)
    return out


def xyz_to_rgb_matrix():
    prim = [(0.67, 0.33), (0.21, 0.71), (0.14, 0.08)]
    white = (0.313, 0.329)
    cols = np.array([[x, y, 1 - x - y] for x, y in prim]).T
    w = np.array([white[0] / white[1], 1.0, (1 - white[0] - white[1]) / white[1]])
    k = np.linalg.solve(cols, w)
    return np.linalg.inv(cols * k)


CMF = observer()
NORMALISER = 1.0 / CMF[1].sum()
TO_RGB = xyz_to_rgb_matrix()


def diffgrat(lam, theta, w, d, n):
    k = TWO_PI / (lam * 1e-9) * 0.5
    s = math.sin(theta / 180.0 * PI)
    beta = max(w * 0.001 * k * s, 1e-35)
    alpha = d * 0.001 * k * s
    q = float(LIBM.sinf(f32(n * alpha)))
    sb, sa = math.sin(beta), math.sin(alpha)
    return (sb * sb) / (beta * beta) * ((q * q) / max(sa * sa, 1e-35))


def radial_kernel(w, d, n_slits, theta_max, n, strength):
    """n rows of (r, g, b)."""
    out = np.zeros((max(n, 1), 3))
    gain = 1.0
    for i in range(n):
        h = i * theta_max / (n - 1) if n > 1 else 0.0
        h = max(h, 1e-5)
        spec = np.array([diffgrat(400 + k, h, w, d, n_slits) for k in range(301)])
        rgb = TO_RGB @ (NORMALISER * (CMF @ spec))
        if i == 0:
            top = rgb.max()
            gain = 1.0 / top if top > 0 else 0.0
        out[i] = np.clip(gain * rgb, 0.0, 1.0) * strength
    return out


def dist2(dx, dy, a):
    fx, fy = F32(dx * dx), F32(dy * dy)
    a = F32(a)
    if a < F32(1):
        return F32(fx / (a * a) + fy)
    return F32(fx + fy * a * a)


def walk(x, y, ex, ey):
    """Bresenham steps from (x, y) to (ex, ey): yields (i, px, py, err,
    major, steep, sx, sy, length)."""
    dx, dy = ex - x, ey - y
    sx = -1 if dx < 0 else 1
    sy = -1 if dy < 0 else 1
    steep = abs(dy) > abs(dx)
    major, minor = (abs(dy), abs(dx)) if steep else (abs(dx), abs(dy))
    err = -major
    px, py = x, y
    for i in range(major + 1):
        yield i, px, py, err, major, steep, sx, sy
        err += 2 * minor
        if err > 0:
            if steep:
                px += sx
            else:
                py += sy
            err -= 2 * major
        if steep:
            py += sy
        else:
            px += sx


def neighbour(px, py, f, steep, sx, sy):
    if steep:
        return (px - sx if f < 0 else px + sx), py
    return px, (py - sy if f < 0 else py + sy)


def halo_kernel(radial, n, a, rng, fringes, fstrength):
    side = 2 * n + 1
    k = np.zeros((side, side, 3))
    for i in range(side):
        for j in range(side):
            d = F32(LIBM.sqrtf(float(dist2(j - n, i - n, a))))
            t = int(d)
            if t + 1 < n:
                fr = float(F32(d - F32(t)))
                k[i, j] = radial[t] + (radial[t + 1] - radial[t]) * fr
    dark = np.zeros((side, side))
    fstrength = min(max(fstrength, 0.0), 1.0)
    for _ in range(fringes):
        u1, u2, u3 = rng.draw(), rng.draw(), rng.draw()
        phi = u1 * TWO_PI
        s = fstrength * u2
        R = float(n)
        r0 = R - (u3 * 0.4 + 0.5) * R
        c, sn = math.cos(phi), math.sin(phi)
        af32 = float(F32(a))
        if F32(a) < F32(1):
            pts = [(int(n + c * rho / af32), int(n + sn * rho)) for rho in (r0, R)]
        else:
            pts = [(int(n + c * rho), int(n + sn * rho * af32)) for rho in (r0, R)]
        (x0, y0), (x1, y1) = pts
        length = float(LIBM.sqrtf(float((x1 - x0) ** 2 + (y1 - y0) ** 2)))
        inv = 1.0 / (2.0 * length) if length > 0 else 0.0
        for j, px, py, err, major, steep, sx, sy in walk(x0, y0, x1, y1):
            step = 2.0 / major if major > 0 else 2.0
            ramp = min(1.0, j * step)
            f = (major + err) * inv
            for qx, qy, amount in ((px, py, (1.0 - abs(f)) * ramp * s),
                                   neighbour(px, py, f, steep, sx, sy) + (abs(f) * ramp * s,)):
                if 0 <= qx < side and 0 <= qy < side:
                    dark[qy, qx] += amount
    keep = np.clip(1.0 - dark, 0.0, 1.0)
    return k * keep[:, :, None]


def glow_kernel(radius, strength, a, rng):
    r = max(radius, 0.01)
    R = int(LIBM.ceilf(f32(r)))
    side = 2 * R + 1
    v = np.zeros((side, side))
    total = 0.0
    for i in range(side):
        for j in range(side):
            d = float(LIBM.sqrtf(float(dist2(j - R, i - R, a))))
            v[i, j] = rng.draw() * max((r - d) / r, 0.0)
            total += v[i, j]
    return v * (strength * r / total), R


def read_frame(path, w, h, depth):
    if depth == 8:
        b = np.fromfile(path, dtype=np.uint8).reshape(h, w, 3).astype(np.int64)
        return (b << 7) | (b >> 1)
    words = np.fromfile(path, dtype=np.uint16).reshape(h, w, 3).astype(np.int64) >> 4
    return (words << 3) | (words >> 9)


def write_frame(path, img, low_path, w, h, depth):
    if depth == 8:
        np.minimum(img >> 7, 255).astype(np.uint8).tofile(path)
        return
    low = np.fromfile(low_path, dtype=np.uint16).reshape(h, w, 3).astype(np.int64) & 0xF
    top = np.where(img >= 32760, 4095, img >> 3)
    ((top << 4) | low).astype(np.uint16).tofile(path)


def main(argv):
    light_path, back_path, low_path, out_path = argv[1:5]
    w, h, depth = int(argv[5]), int(argv[6]), int(argv[7])
    c = dict(DEFAULTS)
    for item in argv[8:]:
        k, v = item.split("=")
        c[k] = float(v)
    light = read_frame(light_path, w, h, depth)
    back = read_frame(back_path, w, h, depth)
    a = float(F32(1.0 / float(F32(c["aspect"]))))

    rng = Ran1()
    rng.restart()
    rng.draw()

    aperture = c["aperture"]
    halo = c["halo"] / 10.0
    fringes = int(c["fringes"])
    frnstr = c["frnstr"] / 100.0
    reflections = int(c["reflections"])
    reflectivity = c["reflectivity"] / 100.0
    rscale = c["refl_scale"] / 100.0
    streaks = int(c["streaks"])
    ls = float(F32(F32(int(c["length"])) / F32(1.0)))
    rot = c["rot"]
    sstrength = c["sstrength"]
    mono = c["mono"] / 100.0
    glow_r = c["glow_radius"]
    glow = c["glow"]
    cc = c["contrast"] / 100.0
    lo = int(c["low"] / 100.0 * FULL)
    hi = int(c["high"] / 100.0 * FULL)

    cxf, cyf, sx = c["cx"] / 100.0, c["cy"] / 100.0, c["scale_x"] / 100.0
    s = sx if c["match"] else c["scale_y"] / 100.0
    mx, my = float(int(cxf * w)), float(int(cyf * h))
    x0, x1 = int(mx - 0.5 * w * sx), int(mx + 0.5 * w * sx) + 1
    y0, y1 = int(my - 0.5 * h * s), int(my + 0.5 * h * s) + 1
    x0, x1 = min(x0, x1), max(x0, x1)
    y0, y1 = min(y0, y1), max(y0, y1)

    e = F32(1.0 / cc)
    table = np.zeros(160000, dtype=np.int64)
    for i in range(160000):
        p = float(LIBM.powf(f32(i * 6.250039062744142e-6), float(e)))
        table[i] = int(min(p * 32767.0 + 0.5, 32767.0))

    theta = float(LIBM.asinf(f32(7e-7 / (aperture * 0.001)))) * 57.295827908797776
    n = int(theta / 0.001) + 1
    hk = halo_kernel(radial_kernel(aperture, aperture, 1, theta, n, halo), n, a, rng, fringes, frnstr)

    sn = int(2 * ls)
    sk = radial_kernel(1.0, 1.2, 2, 0.07, sn, sstrength)
    if mono >= 1e-5:
        cm = min(mono * sstrength, 1.0)
        step = 1.0 if sn - 1 <= 0 else cm / (sn - 1)
        for i in range(sn):
            f = cm - i * step
            if f < 0:
                break
            sk[i] = (1.0 - f) * sk[i] + f

    gk, gR = glow_kernel(glow_r / 1.0, glow, a, rng)

    defs = []
    for _ in range(1000):
        ang = rng.draw() * PI
        defs.append((ang, rng.draw()))

    # The thresholded light map and its ghosts.
    top = max(lo, hi)
    if lo <= 1 and top > FULL - 3:
        workimg = light.copy()
    else:
        mean = light.sum(axis=2) // 3
        cols = np.arange(w)[None, :]
        rows = np.arange(h)[:, None]
        inside = (cols > x0) & (cols < x1) & (rows > y0) & (rows < y1)
        lit = inside & (mean >= lo) & (mean <= top)
        workimg = np.where(lit[:, :, None], light, 0)
    if reflections >= 1 and reflectivity >= 1e-5:
        scratch = workimg.copy()
        refl = min(reflectivity, 1.0)
        for r in range(h):
            for col in range(w):
                if not scratch[r, col].any():
                    continue
                fx = float(F32(col - w // 2) / F32(max(w - 1, 1)))
                fy = float(F32(r - h // 2) / F32(max(h - 1, 1)))
                for k in range(1, reflections + 1):
                    g = float(F32(k) / F32(reflections)) * (-rscale)
                    tx = fx * g * w + w // 2
                    ty = fy * g * h + h // 2
                    tc, tr = int(tx), int(ty)
                    if not (-1.0 < tx < w and -1.0 < ty < h) or not (0 <= tc < w and 0 <= tr < h):
                        continue
                    for ch in range(3):
                        v = int(workimg[tr, tc, ch] + scratch[r, col, ch] * (refl / (k + 1)))
                        workimg[tr, tc, ch] = min(max(v, 0), FULL)

    if c["lmap"]:
        write_frame(out_path, workimg, low_path, w, h, depth)
        return 0

    planes = np.zeros((h, w, 3))
    length = int(ls)
    for y in range(h):
        for x in range(w):
            rgb = workimg[y, x]
            if not rgb.any():
                continue
            ra, rb = max(0, y - n), min(y + n, h - 1)
            ca, cb = max(0, x - n), min(x + n, w - 1)
            block = hk[ra - y + n:rb - y + n + 1, ca - x + n:cb - x + n + 1]
            planes[ra:rb + 1, ca:cb + 1] += block * rgb[None, None, :].astype(np.float64)
            if length > 0:
                for k in range(min(max(streaks, 0), 1000)):
                    for arm in (0, 1):
                        streak(planes, w, h, x, y, sk, defs[k], arm, rgb, rot, length, a)
            ra, rb = max(0, y - gR), min(y + gR, h - 1)
            ca, cb = max(0, x - gR), min(x + gR, w - 1)
            block = gk[ra - y + gR:rb - y + gR + 1, ca - x + gR:cb - x + gR + 1]
            planes[ra:rb + 1, ca:cb + 1] += block[:, :, None] * rgb[None, None, :].astype(np.float64)

    at = planes + 0.5
    idx = np.where(at < 159999, np.floor(np.maximum(at, 0)), 159999).astype(np.int64)
    out = np.minimum(back + table[idx], FULL)
    write_frame(out_path, out, low_path, w, h, depth)
    return 0


def streak(planes, w, h, x, y, sk, d, arm, rgb, rot, length, a):
    angle = rot / 180.0 * PI + d[0]
    if arm == 1:
        angle += PI
    L = length + length * d[1]
    fa = f32(angle)
    ex = int(x + float(LIBM.cosf(fa)) * L)
    ey = int(y + float(LIBM.sinf(fa)) * L / float(F32(a)))
    cw = [int(v) * 0.125 for v in rgb]
    dist = float(LIBM.sqrtf(float((ex - x) ** 2 + (ey - y) ** 2)))
    inv = 1.0 / (2.0 * dist) if dist > 0 else 0.0
    major = max(abs(ex - x), abs(ey - y))
    fade = int(major - major * 0.15)
    if fade >= major:
        fade = major + 2
    lsafe = 1.0 if L < 1e-5 else L
    for i, px, py, err, major, steep, sx, sy in walk(x, y, ex, ey):
        if not (0 <= px < w):
            continue
        dd = math.sqrt(float(dist2(px - x, py - y, a)))
        idx = min(int(dd / lsafe * length), length - 1)
        kv = [float(v) for v in sk[idx]]
        if i > fade:
            t = F32(i - fade) / F32(major - fade)
            m = float(F32(1) - (F32(3) - F32(2) * t) * t * t)
            kv = [v * m for v in kv]
        f = (major + err) * inv
        for qx, qy, wgt in ((px, py, 1.0 - abs(f)), neighbour(px, py, f, steep, sx, sy) + (abs(f),)):
            if 0 <= qy < h and 0 <= qx < w:
                for ch in range(3):
                    planes[qy, qx, ch] += wgt * kv[ch] * cw[ch]


if __name__ == "__main__":
    sys.exit(main(sys.argv))
