// The 16-bit image: the listed edge cases as a table, and every row-parallel
// operation, the HSV conversions, the sampler and the blends against numpy
// formulas written from the rules, run on several real worker threads.
#include "KxBands.h"
#include "KxImage.h"
#include "sparkhost.h"

#include "kxtest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Takes plain ints so that expressions such as 32767 * 12000 >> 15 can be passed without a cast at
// each call. The casts keep the low 16 bits, so arguments are expected to lie in 0..65535. Alpha
// is 0 unless given.
PixelKx px(int r, int g, int b, int a = 0) {
    return {static_cast<unsigned short>(r), static_cast<unsigned short>(g), static_cast<unsigned short>(b),
            static_cast<unsigned short>(a)};
}

std::string show(const PixelKx& p) {
    return "(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) + ", " +
           std::to_string(p.a) + ")";
}

// Alpha counts as much as the colours, so every check built on this also pins down what an
// operation does to alpha.
bool same(const PixelKx& a, const PixelKx& b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// The conversion works on channels halved to 0..16383 and doubles its results, so they are even
// and full scale comes back as 32766, not 32767. Each row goes to HSV and back. For orange the
// halved channels are 16383, 8191 and 0, the hue sum is 16383 - 8192 = 8191, and 8191 / 6 = 1365
// doubles to 2730. The divisions truncate, which is why green returns as 16380 rather than 16383.
TEST(Pixel, HsvCases) {
    struct Case {
        PixelKx in;
        int h, s, v;
        PixelKx back;  // SetHSV of (h, s, v)
        const char* why;
    } cases[] = {
        {px(0, 0, 0), 0, 0, 0, px(0, 0, 0), "black"},
        {px(32767, 0, 0), 0, 32766, 32766, px(32766, 0, 0), "pure red"},
        {px(0, 32767, 0), 10922, 32766, 32766, px(0, 32766, 0), "pure green"},
        {px(0, 0, 32767), 21844, 32766, 32766, px(0, 0, 32766), "pure blue"},
        {px(20000, 20000, 20000), 0, 0, 20000, px(20000, 20000, 20000), "grey"},
        {px(32767, 16383, 0), 2730, 32766, 32766, px(32766, 16380, 0), "orange round trip"},
        {px(10000, 20000, 30000), 19114, 21844, 30000, px(10000, 19998, 30000), "blue-ish round trip"},
    };
    for (const Case& c : cases) {
        PixelKx p = c.in;
        unsigned short h, s, v;
        p.GetHSV(h, s, v);
        EXPECT_EQ(h, c.h) << c.why;
        EXPECT_EQ(s, c.s) << c.why;
        EXPECT_EQ(v, c.v) << c.why;
        // The colours start at 1 so that a channel left unwritten shows up, and alpha starts at 77
        // because SetHSV must leave it alone.
        PixelKx q = px(1, 1, 1, 77);
        q.SetHSV(h, s, v);
        EXPECT_TRUE(same(q, px(c.back.r, c.back.g, c.back.b, 77))) << c.why << ": " << show(q);
    }
    PixelKx grey = px(0, 0, 0, 5);
    // With zero saturation the hue of 12345 must have no effect. The value 20001 halves to 10000
    // and doubles to 20000, losing its lowest bit.
    grey.SetHSV(12345, 0, 20001);
    EXPECT_TRUE(same(grey, px(20000, 20000, 20000, 5))) << "no saturation: every channel is (v >> 1) * 2";
    PixelKx l = px(32767, 16384, 100);
    unsigned short lum;
    l.GetLuminance(lum);
    // The weights 5, 8 and 3 add up to 16, so the shift by 4 keeps the scale and a grey maps to
    // itself. Here the sum is 295207, which gives 18450.
    EXPECT_EQ(lum, (5 * 32767 + 8 * 16384 + 3 * 100) >> 4);
}

TEST(Image, ListedEdgeCases) {
    ImageKx img(3, 2);
    img.Fill(0, 0, 0, 0);
    img.rows[0][0] = px(1000, 2001, 30000, 32767);
    img.rows[1][2] = px(8, 16, 24, 32);
    PixelKx out;
    img.PointSampleB(0, 0, out);
    EXPECT_TRUE(same(out, img.rows[0][0])) << "integer position returns the pixel";
    img.PointSampleB(2, 1, out);
    EXPECT_TRUE(same(out, img.rows[1][2]));
    // Half a pixel outside on both axes, only one of the four neighbours lies in the image, with
    // weight 8192 of 32768. The rest count as zero instead of repeating the edge, so 2001 becomes
    // 500 and 32767 becomes 8191.
    img.PointSampleB(-0.5f, -0.5f, out);
    EXPECT_TRUE(same(out, px(250, 500, 7500, 8191))) << "a quarter of the corner, rounded down: " << show(out);
    // The first element names the pair type and the braces after it convert to that type. In a 3
    // by 2 image, x = 3.5 reaches only columns 3 and 4, and -1 puts its whole weight on the
    // missing column, so nothing is picked up in any of these cases.
    for (auto [x, y] : {std::pair{-5.0f, 0.0f}, {0.0f, 9.0f}, {3.5f, 1.0f}, {-1.0f, -1.0f}}) {
        img.PointSampleB(x, y, out);
        EXPECT_TRUE(same(out, px(0, 0, 0, 0))) << x << "," << y;
    }

    // CopyValues: unit weights copy out-of-scale values; other weights clamp.
    ImageKx src(2, 1), dst(2, 1);
    // Red and green lie above the 32767 full scale on purpose, to tell a plain copy from a clamped
    // one.
    src.Fill(40000, 65535, 32767, 30000);
    dst.CopyValues(&src, 1, 1, 1, 1);
    EXPECT_TRUE(same(dst.rows[0][1], px(40000, 65535, 32767, 30000)));
    // One weight other than 1 is enough to clamp all the channels: red and green have weight 1
    // here, yet drop from 40000 and 65535 to 32767.
    dst.CopyValues(&src, 1, 1, 1, 0.999f);
    EXPECT_TRUE(same(dst.rows[0][1], px(32767, 32767, 32767, static_cast<int>(30000 * 0.999f))));
    // All weights are zero, so a call that did any work would clear the pixel, and the 32767 left
    // by the call before shows that it did none.
    dst.CopyValues(nullptr, 0, 0, 0, 0);
    EXPECT_EQ(dst.rows[0][0].r, 32767) << "a null source does nothing";

    // BlendBack ends, Merge with a full direct mask, CutOut mode 1 inverted.
    ImageKx a(2, 2), b(2, 2), mask(2, 2);
    a.Fill(1000, 2000, 3000, 4000);
    b.Fill(30000, 20000, 10000, 32767);
    a.BlendBack(0.0f, &b);
    EXPECT_TRUE(same(a.rows[1][1], px(1000, 2000, 3000, 4000))) << "amount 0";
    // Amount 1 becomes the integer weight 32767 and leaves weight 1 of 32768 for the old pixel.
    // Red is therefore (1000 + 32767 * 30000) >> 15 = 29999, one short of the source.
    a.BlendBack(1.0f, &b);
    EXPECT_TRUE(same(a.rows[1][1], px((1000 + 32767 * 30000) >> 15, (2000 + 32767 * 20000) >> 15,
                                     (3000 + 32767 * 10000) >> 15, (4000 + 32767 * 32767) >> 15)));
    a.Fill(1000, 2000, 3000, 4000);
    // Merge reads the mask from its red channel. With a direct mask, full red keeps the
    // destination and gives the other image weight 0, though the shift still costs a little: 1000
    // comes out as 999.
    mask.Fill(32767, 0, 0, 0);
    a.Merge(&b, &mask, true, 1);
    EXPECT_TRUE(same(a.rows[0][0], px(1000 * 32767 >> 15, 2000 * 32767 >> 15, 3000 * 32767 >> 15, 4000 * 32767 >> 15)));
    a.Fill(32767, 16384, 100, 5);
    // Channel 3 picks the source alpha as the matte. Inverting 32767 - 12000 gives 12000, which
    // scales the colours, and mode 1 writes the matte itself into the destination alpha.
    b.Fill(0, 0, 0, 32767 - 12000);
    a.CutOut(&b, 3, 1, 1);
    EXPECT_TRUE(same(a.rows[0][1], px(32767 * 12000 >> 15, 16384 * 12000 >> 15, 100 * 12000 >> 15, 12000)));

    // Fill of one row, FillChannel out of range.
    ImageKx row(4, 1);
    row.Fill(1, 2, 3, 4);
    EXPECT_TRUE(same(row.rows[0][3], px(1, 2, 3, 4)));
    // The value comes first and the channel second. Channel 4 does not exist, so the row must stay
    // as it was.
    row.FillChannel(9, 4);
    EXPECT_TRUE(same(row.rows[0][3], px(1, 2, 3, 4)));
    row.FillChannel(9, 2);
    EXPECT_TRUE(same(row.rows[0][3], px(1, 2, 9, 4)));

    // An image on a given block leaves it to its owner, Negative included
    // (the sanitizer build catches a wrong free).
    std::vector<PixelKx> block(6, px(1, 2, 3, 4));
    {
        // The inner scope ends the image's life before the block is read again, so the last check
        // also shows that the pixels outlive the image. With a null source, Negative inverts the
        // image in place.
        ImageKx on(3, 2, 1.0f, block.data());
        EXPECT_EQ(on.owns_pixels, 0);
        on.Negative(nullptr);
    }
    EXPECT_TRUE(same(block[5], px(32766, 32765, 32764, 32763)));

    // Construction settings and the deep copy.
    ImageKx fresh(360, 2);
    EXPECT_EQ(fresh.scale, 2.0f);
    EXPECT_EQ(fresh.aspect, 1.0);
    // Rows lie one after another in a single block without padding, which lets the tests below
    // walk pixels as one run of w * h.
    EXPECT_EQ(fresh.rows[1], fresh.pixels + 360);
    fresh.Fill(7, 7, 7, 7);
    // A value other than the default 1.0 is set first, so the copy has to carry the setting over
    // rather than construct it afresh.
    fresh.aspect = 1.25;
    ImageKx copy(fresh);
    EXPECT_NE(copy.pixels, fresh.pixels);
    EXPECT_EQ(copy.owns_pixels, 1);
    EXPECT_EQ(copy.aspect, 1.25);
    EXPECT_TRUE(same(copy.rows[1][359], px(7, 7, 7, 7)));
}

// Every operation below, written again in numpy from the rules. Images are
// h x w x 4 little-endian uint16, rows in the image's order.
const char* const kOracle = R"PY(
import sys
import numpy as np
d, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def load(name): return np.fromfile('%s/%s' % (d, name), dtype='<u2').astype(np.int64).reshape(h, w, 4)
def save(name, a): np.asarray(a).astype('<u2').tofile('%s/want_%s' % (d, name))
A, B, M = load('A'), load('B'), load('M')
f32 = np.float32
chan = lambda X: [X[..., i] for i in range(4)]

def get_hsv(X):
    R, G, Bl = X[..., 0] >> 1, X[..., 1] >> 1, X[..., 2] >> 1
    mx = np.maximum(np.maximum(R, G), Bl); mn = np.minimum(np.minimum(R, G), Bl)
    S = np.where(mx > 0, (mx - mn) * 16383 // np.maximum(mx, 1), 0)
    dd = np.maximum(mx - mn, 1)
    rc, gc, bc = (mx - R) * 16383 // dd, (mx - G) * 16383 // dd, (mx - Bl) * 16383 // dd
    hue = np.where(R == mx, bc - gc, np.where(G == mx, rc - bc + 32768, gc - rc + 65536))
    hue = np.where(S == 0, 0, hue)
    hue = np.where(hue < 0, hue + 98304, hue)
    return (hue // 6) * 2, S * 2, mx * 2

def set_hsv(hh, ss, vv):
    H, S, V = hh >> 1, ss >> 1, vv >> 1
    t6 = H * 6; sext = t6 >> 14; fr = t6 - sext * 16383
    k = V.astype(f32) / f32(268402688.0)
    p = (16383 - S) * V // 16383
    u = lambda n: n.astype(np.int64) % (1 << 32)
    q = (k * u(268402689 - u(S * fr)).astype(f32)).astype(np.int64)
    t = (k * u(268402689 - u(S * u(16383 - fr))).astype(f32)).astype(np.int64)
    table = {0: (V, t, p), 1: (q, V, p), 2: (p, V, t), 3: (p, q, V), 4: (t, p, V), 5: (V, p, q)}
    out = [np.zeros_like(V) for _ in range(3)]
    for s, rgb in table.items():
        for i in range(3): out[i] = np.where(sext == s, rgb[i], out[i])
    return [o * 2 for o in out]

hh, ss, vv = get_hsv(A)
save('usehsv', np.stack([hh, ss, vv, A[..., 3]], -1))
r, g, b = set_hsv(A[..., 0], A[..., 1], A[..., 2])
save('replacehsv', np.stack([r, g, b, A[..., 3]], -1))

def merge(dst, img, mask, direct, alpha):
    dd = mask[..., 0] if direct else 32767 - mask[..., 0]
    out = dst.copy()
    for i in range(4 if alpha else 3): out[..., i] = (img[..., i] * (32767 - dd) + dst[..., i] * dd) >> 15
    return out
save('merge_direct', merge(A, B, M, True, 1))
save('merge_inverse', merge(A, B, M, False, 0))

def lut(gamma):
    i = np.arange(32768)
    v = np.power(i.astype(f32) * f32(3.0518509e-5), f32(1) / f32(gamma)) * f32(32768) + f32(0.5)
    return np.minimum(v, f32(32768)).astype(np.int64)
L = lut(2.2)
save('gamma', np.clip(L[np.minimum(A, 32767)], 0, 32767))
L = lut(0.45)
g = B.copy(); g[..., 3] = np.clip(L[np.minimum(A[..., 3], 32767)], 0, 32767)
save('gamma_alpha', g)

def blendback(dst, src, amount):
    k = int(f32(32767.0) * f32(amount))
    return (dst * (32768 - k) + src * k) >> 15
save('blendback', blendback(A, B, 0.3))
save('blendbackcol', blendback(A, np.array([1000, 2000, 30000, 32767]), 0.7))

def cutout(dst, src, channel, invert, mode):
    m = src[..., channel] if channel < 4 else (5 * src[..., 0] + 8 * src[..., 1] + 3 * src[..., 2]) >> 4
    if invert: m = 32767 - m
    out = dst.copy()
    for i in range(3): out[..., i] = (dst[..., i] * m) >> 15
    if mode == 0: out[..., 3] = (dst[..., 3] * m) >> 15
    elif mode == 1: out[..., 3] = m
    elif mode in (2, 3): out[..., 3] = (src[..., 3] * m) >> 15
    return out
for c, inv, mode in [(0, 0, 0), (1, 1, 1), (2, 0, 2), (3, 1, 3), (4, 0, 4), (4, 1, 0)]:
    save('cutout_%d%d%d' % (c, inv, mode), cutout(A, B, c, inv, mode))

save('negative', 32767 - A)
l2c = B.copy(); l2c[..., 1] = (5 * A[..., 0] + 8 * A[..., 1] + 3 * A[..., 2]) >> 4
save('luma_to_green', l2c)
x = B.copy(); x[..., :3] = A[..., :3]; save('copy_rgb', x)
x = B.copy(); x[..., 3] = A[..., 3]; save('copy_alpha', x)
for i, n in enumerate('rgb'):
    x = B.copy(); x[..., i] = A[..., i]; save('copy_' + n, x)

amount = f32(0.37)
save('inblend', (B.astype(f32) * amount + A.astype(f32) * (f32(1) - amount)).astype(np.int64))
wts = [f32(0.5), f32(1.25), f32(1.0), f32(0.999)]
save('copy_values', np.stack([np.clip((A[..., i].astype(f32) * wts[i]).astype(np.int64), 0, 32767) for i in range(4)], -1))

# The sampler at a grid of positions inside, across and beyond the edges.
xs = np.linspace(-1.5, w + 0.5, 23, dtype=f32); ys = np.linspace(-1.25, h + 0.75, 19, dtype=f32)
res = []
for y in ys:
    for xx in xs:
        x0 = int(np.floor(np.float64(xx))); y0 = int(np.floor(np.float64(y)))
        fx = int(f32(xx - f32(x0)) * f32(32768.0)); fy = int(f32(y - f32(y0)) * f32(32768.0))
        w00 = ((32768 - fx) * (32768 - fy)) >> 15; w10 = (fx * (32768 - fy)) >> 15
        w01 = ((32768 - fx) * fy) >> 15; w11 = 32768 - w00 - w10 - w01
        acc = np.zeros(4, dtype=np.int64)
        for dx, dy, wt in ((0, 0, w00), (1, 0, w10), (0, 1, w01), (1, 1, w11)):
            px_, py_ = x0 + dx, y0 + dy
            if 0 <= px_ < w and 0 <= py_ < h: acc += wt * A[py_, px_]
        res.append(acc >> 15)
save('sample', np.array(res))
xs.astype('<f4').tofile(d + '/xs'); ys.astype('<f4').tofile(d + '/ys')
)PY";

// Fixture that fills three images with repeatable noise, has the numpy script compute the expected
// results from the same bytes, and lets each test compare against the files it leaves in the
// temporary directory. SetUp runs for each test, so each one gets its own directory and its own
// run of the script. A fatal failure in SetUp skips the test body, but TearDown still runs.
class ImageOps : public ::testing::Test {
protected:
    // The script receives these sizes as arguments, and 23 rows do not divide evenly among 5
    // threads.
    static constexpr int w = 37, h = 23;

    void SetUp() override {
        host.set_processors(5);  // real threads, uneven bands
        DLnumProc = 5;
        uint32_t s = 12345;
        // The seed is fixed, so each run sees the same pixels. Unsigned arithmetic wraps by
        // definition, the shift drops the weakest low bits of the generator, and the remainder
        // keeps values in 0..32767.
        auto next = [&s] { return static_cast<unsigned short>(((s = s * 1664525u + 1013904223u) >> 9) % 32768); };
        for (ImageKx* img : {&A, &B, &M}) {
            // Braced initialisers are evaluated left to right, so the order of the four calls, and
            // with it the data, is the same with every compiler.
            for (int i = 0; i < w * h; ++i) img->pixels[i] = {next(), next(), next(), next()};
        }
        // Both ends of the scale, grey and each primary, where HSV has its branches.
        A.rows[0][0] = px(0, 0, 0, 0);
        A.rows[0][1] = px(32767, 32767, 32767, 32767);
        A.rows[0][2] = px(500, 500, 500, 9);
        A.rows[0][3] = px(32767, 0, 0, 1);
        A.rows[0][4] = px(0, 32767, 0, 1);
        A.rows[0][5] = px(0, 0, 32767, 1);
        // Red and green tie for the maximum here, and the red branch must win: the hue sum is
        // 16383 - 0, and 16383 / 6 = 2730 doubles to 5460.
        A.rows[0][6] = px(32767, 32767, 0, 1);
        for (const char* name : {"A", "B", "M"}) {
            ImageKx* img = name[0] == 'A' ? &A : name[0] == 'B' ? &B : &M;
            // The pixels are written as raw memory, while the script reads four little-endian
            // 16-bit values per pixel. This relies on PixelKx being exactly r, g, b, a without
            // padding, on a little-endian machine.
            ASSERT_TRUE(kxtest::write_file(dir / name, std::string(reinterpret_cast<char*>(img->pixels),
                                                                   w * h * sizeof(PixelKx))));
        }
        ASSERT_TRUE(kxtest::write_file(dir / "oracle.py", kOracle));
        auto r = kxtest::run({KX_PYTHON, dir / "oracle.py", dir.path(), std::to_string(w), std::to_string(h)}, true);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // The thread count is a global that outlives the fixture, so it is put back to 1 for tests
    // that do not use this class.
    void TearDown() override { DLnumProc = 1; }

    // Compares an image with the oracle's file, naming the first difference.
    void expect(const std::string& name, const ImageKx& img) {
        std::string want = kxtest::read_file(dir / ("want_" + name));
        // The size is checked before the bytes are read as pixels, so a short or absent file
        // cannot lead to a read past the end. ASSERT leaves only this helper, and the calling test
        // goes on with its next case.
        ASSERT_EQ(want.size(), static_cast<size_t>(w * h) * sizeof(PixelKx)) << name;
        const PixelKx* wp = reinterpret_cast<const PixelKx*>(want.data());
        for (int i = 0; i < w * h; ++i)
            if (!same(img.pixels[i], wp[i])) {
                // The index turns back into column i % w and row i / w. The inputs at that spot
                // are printed too, so the expected value can be worked out by hand.
                ADD_FAILURE() << name << ": pixel " << i % w << "," << i / w << " is " << show(img.pixels[i])
                              << ", want " << show(wp[i]) << " (A " << show(A.pixels[i]) << ", B "
                              << show(B.pixels[i]) << ")";
                return;
            }
    }
    ImageKx copy_of(ImageKx& img) { return ImageKx(img); }

    sparkhost::Host host;
    kxtest::TempDir dir;
    // The expected files are computed from these pixels, so tests must run operations on copies
    // and leave the three images unchanged.
    ImageKx A{w, h}, B{w, h}, M{w, h};
};

// Each case applies one operation to a fresh copy and wants an exact match, with no tolerance. The
// script does its fractional arithmetic in single precision and truncates, so changing the
// precision or the order of steps in an operation can shift a channel by one and fail here.
TEST_F(ImageOps, RowParallelOperationsMatchNumpy) {
    struct Case {
        // Names the want_ file, which two cases may share when they must give the same result. The
        // digits after cutout_ are channel, invert flag and mode: cutout_410 uses channel 4, the
        // source luminance, inverted, in mode 0.
        const char* name;
        // Starting from B shows which channels an operation writes and which it keeps. Starting
        // from A with the destination as its own source shows that no pixel is read after it has
        // been overwritten.
        ImageKx* start;  // the destination starts as a copy of this
        std::function<void(ImageKx&)> op;
    } cases[] = {
        {"usehsv", &B, [&](ImageKx& d) { d.UseHSV(&A); }},
        {"usehsv", &A, [&](ImageKx& d) { d.UseHSV(&d); }},  // the source may be the destination
        {"replacehsv", &B, [&](ImageKx& d) { d.ReplaceHSV(&A); }},
        {"replacehsv", &A, [&](ImageKx& d) { d.ReplaceHSV(&d); }},
        {"merge_direct", &A, [&](ImageKx& d) { d.Merge(&B, &M, true, 1); }},
        {"merge_inverse", &A, [&](ImageKx& d) { d.Merge(&B, &M, false, 0); }},
        {"gamma", &B, [&](ImageKx& d) { d.MapGamma_RGBA(&A, 2.2f); }},
        {"gamma_alpha", &B, [&](ImageKx& d) { d.MapGamma_Alpha(&A, 0.45f); }},
        {"blendback", &A, [&](ImageKx& d) { d.BlendBack(0.3f, &B); }},
        {"blendbackcol", &A, [&](ImageKx& d) { d.BlendBackCol(0.7f, px(1000, 2000, 30000, 32767)); }},
        {"cutout_000", &A, [&](ImageKx& d) { d.CutOut(&B, 0, 0, 0); }},
        {"cutout_111", &A, [&](ImageKx& d) { d.CutOut(&B, 1, 1, 1); }},
        {"cutout_202", &A, [&](ImageKx& d) { d.CutOut(&B, 2, 0, 2); }},
        {"cutout_313", &A, [&](ImageKx& d) { d.CutOut(&B, 3, 1, 3); }},
        {"cutout_404", &A, [&](ImageKx& d) { d.CutOut(&B, 4, 0, 4); }},
        {"cutout_410", &A, [&](ImageKx& d) { d.CutOut(&B, 4, 1, 0); }},
        {"negative", &B, [&](ImageKx& d) { d.Negative(&A); }},
        {"negative", &A, [&](ImageKx& d) { d.Negative(nullptr); }},
        {"luma_to_green", &B, [&](ImageKx& d) { d.CopyLumaToChannel(&A, 1); }},
        {"copy_rgb", &B, [&](ImageKx& d) { d.CopyRGB(&A); }},
        {"copy_alpha", &B, [&](ImageKx& d) { d.CopyAlpha(&A); }},
        {"copy_r", &B, [&](ImageKx& d) { d.CopyR(&A); }},
        {"copy_g", &B, [&](ImageKx& d) { d.CopyG(&A); }},
        {"copy_b", &B, [&](ImageKx& d) { d.CopyB(&A); }},
        {"inblend", &A, [&](ImageKx& d) { d.InBlend(0.37f, &B); }},
        {"copy_values", &B, [&](ImageKx& d) { d.CopyValues(&A, 0.5f, 1.25f, 1.0f, 0.999f); }},
    };
    for (const Case& c : cases) {
        ImageKx d(*c.start);
        c.op(d);
        expect(c.name, d);
    }
    // A channel number outside 0..3 changes nothing.
    ImageKx d(B);
    d.CopyLumaToChannel(&A, 4);
    EXPECT_EQ(0, std::memcmp(d.pixels, B.pixels, w * h * sizeof(PixelKx)));
}

// The script truncates three of the four weights and gives the fourth the remainder, so they
// always add up to 32768 and a flat area keeps its value. The sampler has to round the same way to
// match.
TEST_F(ImageOps, BilinearSamplerMatchesNumpy) {
    // The positions are read from the script's files rather than computed again, so both sides
    // sample at bit-identical floats.
    std::string xs = kxtest::read_file(dir / "xs"), ys = kxtest::read_file(dir / "ys");
    std::string want = kxtest::read_file(dir / "want_sample");
    const float* fx = reinterpret_cast<const float*>(xs.data());
    const float* fy = reinterpret_cast<const float*>(ys.data());
    const PixelKx* wp = reinterpret_cast<const PixelKx*>(want.data());
    // Each position is a 4-byte float, which gives 23 columns and 19 rows of samples.
    size_t nx = xs.size() / 4, ny = ys.size() / 4;
    ASSERT_EQ(want.size(), nx * ny * sizeof(PixelKx));
    // The script loops over y outside and x inside, so sample (i, j) lies at j * nx + i.
    for (size_t j = 0; j < ny; ++j)
        for (size_t i = 0; i < nx; ++i) {
            PixelKx out, area;
            A.PointSampleB(fx[i], fy[j], out);
            EXPECT_TRUE(same(out, wp[j * nx + i])) << fx[i] << "," << fy[j] << ": " << show(out) << " want "
                                                   << show(wp[j * nx + i]);
            // The rectangle reaches 1 to each side and 2 up and down, so (3, 5) passes 2, 3, 4, 7.
            // Its size must not matter: only the centre is sampled, and nothing is averaged over
            // the area.
            A.AreaSampleB(fx[i] - 1, fy[j] - 2, fx[i] + 1, fy[j] + 2, area);
            EXPECT_TRUE(same(area, out)) << "an area sample is the point sample at its centre";
        }
}

TEST_F(ImageOps, LookUpTables) {
    // A channel is an unsigned 16-bit index, so 65536 entries cover every value it can hold.
    std::vector<unsigned short> lr(65536), lg(65536), lb(65536), la(65536);
    for (int i = 0; i < 65536; ++i) {
        // The four tables have different shapes, so applying one to the wrong channel shows up:
        // red is halved, green inverted, blue kept, and alpha becomes 7 whatever it was.
        lr[i] = static_cast<unsigned short>(i / 2);
        lg[i] = static_cast<unsigned short>(32767 - i % 32768);
        lb[i] = static_cast<unsigned short>(i);
        la[i] = 7;
    }
    ImageKx d(A);
    d.ApplyLUT(lr.data(), lg.data(), lb.data(), la.data());
    for (int i = 0; i < w * h; ++i) {
        const PixelKx& s = A.pixels[i];
        // The table formulas are repeated on the untouched source pixel: red 501 must give 250,
        // and green 1 must give 32766. ASSERT ends the test at the first wrong pixel.
        ASSERT_TRUE(same(d.pixels[i], px(s.r / 2, 32767 - s.g % 32768, s.b, 7))) << i;
    }
}

}  // namespace
