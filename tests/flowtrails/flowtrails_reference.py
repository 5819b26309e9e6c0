# Independent models of the trail plug-ins' pixel rules on the synthetic
# clip of test_flowtrails.cpp: a textured square moving STEP pixels a frame
# on a flat background, with a horizontal ramp as matte. Writes the expected
# 8-bit RGB frames (frames x H x W x 3) as raw bytes.
import sys
import numpy as np

W, H, SIDE, SY, STEP = 48, 32, 10, 10, 4


def square_x(f):
    return 6 + STEP * (f - 1)


def input8(f):
    img = np.zeros((H, W, 3), np.int64)
    for c in range(3):
        img[:, :, c] = 20 + 5 * c
    x0 = square_x(f)
    v, u = np.mgrid[0:SIDE, 0:SIDE]
    for c in range(3):
        x1 = min(x0 + SIDE, W)
        if x0 < W:
            img[SY:SY + SIDE, x0:x1, c] = (120 + 5 * u + 4 * v + 10 * c)[:, :x1 - x0]
    return img


def matte8():
    x = np.arange(W)
    m = np.minimum(255, 5 * x + 40)
    return np.broadcast_to(m[None, :], (H, W)).astype(np.int64)


def to16(v8):
    # 8-bit host value -> 15-bit framework value -> 16-bit working value
    return ((v8 << 7) | (v8 >> 1)) << 1


def frame_float(f, premult):
    rgb = to16(input8(f)).astype(np.float64)
    m = to16(matte8()).astype(np.float64)
    if premult:
        rgb = rgb * m[:, :, None] / 65535.0
    a = m[:, :, None]
    return (np.concatenate([rgb, a], axis=2) / 65535.0).astype(np.float32)


def to8(fl):
    u16 = np.floor(np.clip(fl.astype(np.float64) * 65535.0, 0, 65535))
    k15 = np.floor(u16 / 2)
    return np.round(k15 / 32767.0 * 255.0)[:, :, :3]


def hyperb(x, a, cap):
    if a - 1 < 0.001:
        return x
    x = np.clip(x, 0, 1)
    b = 1 / a
    d = a - b
    y = (1 / ((1 - x) * d + b) - b) / d
    if a > 50:
        y = y ** (1 + 0.03 * (min(a, cap) - 50))
    return y


def invhyperb(y, a, cap):
    if a - 1 < 0.001:
        return y
    y = np.clip(y, 0, 1)
    if a > 50:
        y = y ** (1 / (1 + 0.03 * (min(a, cap) - 50)))
    b = 1 / a
    d = a - b
    return 1 - (1 / (y * d + b) - b) / d


def to_yuv(f, a):
    r, g, b, al = [f[:, :, i].astype(np.float64) for i in range(4)]
    y = hyperb(0.299 * r + 0.587 * g + 0.114 * b, a, 100)
    u = 0.5 * r - 0.418688 * g - 0.081312 * b + 0.5
    v = -0.213267 * r - 0.418688 * g + 0.617689 * b + 0.5
    return np.stack([y, u, v, al], axis=2)


def from_yuv(f, a):
    y = invhyperb(f[:, :, 0], a, 100)
    u = f[:, :, 1] - 0.5
    v = f[:, :, 2] - 0.5
    r = np.clip(y + 1.402 * u, 0, 1)
    g = np.clip(0.996036 * y - 0.714136 * u - 0.277836 * v, 0, 1)
    b = np.clip(1.020408 * y + 1.430612 * v, 0, 1)
    return np.stack([r, g, b, f[:, :, 3]], axis=2)


def mendrow(style, e, er, eg, eb, a, first, last, premult):
    # The mean of each window, taken directly rather than as a running sum:
    # window frames before the restart count as copies of the restart frame.
    out = []
    for n in range(first, last + 1):
        def mean(length):
            frames = [frame_float(max(k, first), premult).astype(np.float64) for k in range(n - length + 1, n + 1)]
            return sum(frames) / length
        if n == first:
            f = frame_float(n, premult)
            out.append(to8(from_yuv(to_yuv(f, a), a) if style == 3 else f))
            continue
        if style == 1:
            out.append(to8(mean(e)))
        elif style == 2:
            m = np.stack([mean(er)[:, :, 0], mean(eg)[:, :, 1], mean(eb)[:, :, 2], mean(er)[:, :, 3]], axis=2)
            out.append(to8(m))
        else:
            ys = [to_yuv(frame_float(max(k, first), premult), a) for k in range(n - e + 1, n + 1)]
            out.append(to8(from_yuv(sum(ys) / e, a)))
    return np.stack(out)


def over(a, b):
    # Straight-colour "A over B" on 16-bit samples, stored truncated.
    aa = a[:, :, 3:4] / 65535.0
    ab = b[:, :, 3:4] / 65535.0
    alpha = np.minimum(a[:, :, 3:4] + b[:, :, 3:4] * (1 - aa), 65535.0)
    ao = alpha / 65535.0
    col = a[:, :, :3] * aa + b[:, :, :3] * ab * (1 - aa)
    col = np.where(ao > 1e-6, col / np.where(ao > 1e-6, ao, 1), col)
    out = np.concatenate([col, alpha], axis=2)
    return np.floor(np.clip(out, 0, 65535))


def frame16(f):
    return np.concatenate([to16(input8(f)), to16(matte8())[:, :, None]], axis=2).astype(np.float64)


def scale_alpha(img, pct):
    img = img.copy()
    img[:, :, 3] = np.clip(np.floor(img[:, :, 3] * (pct / 100.0) + 0.5), 0, 65535)
    return img


def caskell(endurance, fluctuate, first, last):
    out = []
    trail = None
    for n in range(first, last + 1):
        f = frame16(n)
        if fluctuate < 100:
            f = scale_alpha(f, fluctuate)
        if trail is None:
            trail = over(f, f)
        else:
            trail = over(f, scale_alpha(trail, endurance))
        out.append(np.round(np.floor(trail[:, :, :3] / 2) / 32767.0 * 255.0))
    return np.stack(out)


if __name__ == '__main__':
    kind = sys.argv[1]
    args = [float(x) for x in sys.argv[2:-1]]
    dest = sys.argv[-1]
    if kind == 'mendrow':
        style, e, er, eg, eb, a, first, last, premult = args
        res = mendrow(int(style), int(e), int(er), int(eg), int(eb), a, int(first), int(last), bool(premult))
    elif kind == 'caskell':
        endurance, fluctuate, first, last = args
        res = caskell(endurance, fluctuate, int(first), int(last))
    else:
        raise SystemExit('unknown model ' + kind)
    res.astype(np.uint8).tofile(dest)
