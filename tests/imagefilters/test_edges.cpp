// Sharpen, template edges and Canny: the published kernels, numpy/scipy
// computing the same sums, and the tracing rules.
#include "KxBands.h"
#include "KxSharpen.h"
#include "filtertest.h"
#include "kx_heap.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using filtertest::fill;
using filtertest::pixels_of;
using filtertest::python;

// The casts are needed because narrowing an int inside braces is an error. A value outside
// 0..65535 would wrap silently.
PixelKx grey(int v, int a = 32767) {
    return PixelKx{static_cast<unsigned short>(v), static_cast<unsigned short>(v), static_cast<unsigned short>(v),
                   static_cast<unsigned short>(a)};
}

// Samples are interleaved, four to a pixel, so sample 10 is channel 2 of pixel 2. A size mismatch
// ends this helper, not the test that called it, and the loop gives up after five bad samples to
// keep the log readable.
void expect_matches(const ImageKx& img, const std::vector<double>& want, int tolerance, const std::string& what) {
    std::vector<uint16_t> got = pixels_of(img);
    ASSERT_EQ(got.size(), want.size()) << what;
    int bad = 0;
    for (size_t i = 0; i < got.size() && bad < 5; ++i)
        if (std::abs(got[i] - want[i]) > tolerance) {
            ++bad;
            ADD_FAILURE() << what << ": sample " << i << " (pixel " << i / 4 << ", channel " << i % 4 << ") is "
                          << got[i] << ", want " << want[i];
        }
}

// Radii are truncated and raised to at least 2, so all three give a side of 2 x 2 - 1 = 3. A
// direct neighbour has x = 2.5 / 2 = 1.25 and exp(-0.347 x 1.5625) x 64 = 37.2, cut to 37; a
// diagonal gives 21.6, cut to 21. The sum is 64 + 4 x 37 + 4 x 21 = 296.
TEST(SharpenKernel, PublishedTaps) {
    for (float radius : {2.0f, 0.5f, 1.9f}) {
        int size = 0, total = 0;
        int* taps = ImageKx::sharpen_kernel(radius, &size, &total);
        ASSERT_NE(taps, nullptr);
        EXPECT_EQ(size, 3) << radius;
        EXPECT_EQ(total, 296) << radius;
        EXPECT_EQ(std::vector<int>(taps, taps + 9), (std::vector<int>{21, 37, 21, 37, 64, 37, 21, 37, 21}));
        // The kernel belongs to the caller and goes back through kx_free.
        kx_free(taps, __FILE__, __LINE__);
    }
    // Radius 3 gives a side of 5. By squared distance 0, 1, 2, 4, 5 and 8 the taps are 64, 50, 39,
    // 24, 19 and 9, which add up to 704 over the 25 cells.
    int size = 0, total = 0;
    int* taps = ImageKx::sharpen_kernel(3.0f, &size, &total);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(total, 704);
    kx_free(taps, __FILE__, __LINE__);
}

// Samples outside the image count as 0 while the divisor stays the full kernel sum, so borders
// sharpen more than the inside. In a flat 1000 image with radius 2, a corner sees taps of 159 out
// of 296: the blur is 159000 // 296 = 537, and amount 1.5 gives 1000 + 463 x 1.5 = 1694.5, rounded
// to 1695. The float32 casts matter, since the test allows no difference at all.
const char* const kSharpenOracle = R"(
radius, amount, nalpha = params[0], np.float32(params[1]), int(params[2])
m = max(int(radius), 2); n = 2 * m - 1
ii, jj = np.meshgrid(np.arange(n) - (m - 1), np.arange(n) - (m - 1), indexing='ij')
d = np.sqrt((ii * ii + jj * jj).astype(np.float32))
x = np.float32(2.5) * d / np.float32(m)
k = np.floor(np.clip(np.exp(np.float32(-0.347) * x * x), 0, 1) * np.float32(64)).astype(np.int64)
out = img.copy()
for c in range(4 if nalpha else 3):
    v = img[..., c]
    blur = ndi.correlate(v, k, mode='constant', cval=0)
    t = np.float32(1) * (v - blur // k.sum()).astype(np.float32) * amount + v.astype(np.float32)
    out[..., c] = np.clip(np.trunc(t.astype(np.float64) + 0.5), 0, 32767)
)";

TEST(Sharpen, MatchesDirectSum) {
    const struct {
        float radius, amount;
        int alpha;
    } cases[] = {{2.0f, 1.5f, 0}, {4.0f, 0.7f, 1}, {3.0f, -0.5f, 1}};
    for (const auto& c : cases) {
        ImageKx img(29, 17);
        filtertest::fill_random(img, 21);
        // The expected values must be computed first: with a null source the filter reads and
        // overwrites img itself. The negative amount in the last case moves samples towards the
        // blur instead of away from it.
        std::vector<double> want = python(kSharpenOracle, &img, {c.radius, c.amount, double(c.alpha)});
        img.Sharpen(c.radius, c.amount, nullptr, c.alpha);
        expect_matches(img, want, 0, "sharpen radius " + std::to_string(c.radius));
    }
    // Amount 0 gives the source back; a source argument leaves it unchanged.
    ImageKx src(12, 9), img(12, 9);
    filtertest::fill_random(src, 4);
    ImageKx before(src);
    img.Sharpen(3.0f, 0.0f, &src, 1);
    EXPECT_TRUE(filtertest::same_pixels(img, src));
    EXPECT_TRUE(filtertest::same_pixels(src, before));
}

// The template as the formula builds it, independently, and scipy's
// correlation for both gradients (the vertical one with the transpose).
const char* const kTemplateOracle = R"(
weight, radius, scale, nalpha = int(params[0]), params[1], np.float32(params[2]), int(params[3])
r = max(np.float32(radius), np.float32(0.01))
d = min(np.float32((min(w, h) + 1) // 2), r)
e = int(np.ceil(d)); n = 2 * e + 1
g = np.float32(-weight) / d
T = np.zeros((n, n), np.int64)
for j in range(n):
    R = np.float32(abs(j - e) - 1) * g + np.float32(weight)
    for k in range(n):
        C = np.float32(0) if k == e else np.float32(abs(k - e) - 1) * g + np.float32(weight)
        t = int(np.floor(np.float32(float(R) * 256.0 * float(C))))
        T[j, k] = -t if k < e else t
out = np.zeros_like(img)
for c in range(4 if nalpha else 3):
    gx = ndi.correlate(img[..., c], T, mode='constant', cval=0)
    gy = ndi.correlate(img[..., c], T.T, mode='constant', cval=0)
    s = (np.abs(gx) >> 8) + (np.abs(gy) >> 8)
    out[..., c] = np.clip(np.trunc(s.astype(np.float32) * scale), 0, 32767)
)";

// For the 23 x 19 image the radius is capped at (19 + 1) // 2 = 10, so radius 30 runs with a 21 x
// 21 template. Radius 2.5 rounds up to a reach of 3, a 7 x 7 template, while the slope still uses
// 2.5.
TEST(TemplateEdge, MatchesScipyCorrelation) {
    const struct {
        int weight;
        float radius, strength;
        int alpha;
    } cases[] = {
        {2, 1.0f, 0.05f, 0}, {1, 0.5f, 0.1f, 1}, {2, 2.5f, 0.002f, 1}, {1, 30.0f, 0.0001f, 0},  // clipped to half the side
    };
    for (const auto& c : cases) {
        ImageKx img(23, 19);
        filtertest::fill_random(img, 9);
        // The two entry points differ in template weight and in this built-in factor, 0.2 for
        // weight 2 and 0.4 for weight 1. The script takes the finished product, so the factor has
        // to be applied here.
        float scale = c.strength * (c.weight == 2 ? 0.2f : 0.4f);
        std::vector<double> want = python(kTemplateOracle, &img, {double(c.weight), c.radius, scale, double(c.alpha)});
        if (c.weight == 2)
            img.SobelEdge(c.radius, c.strength, nullptr, c.alpha);
        else
            img.GradientEdge(c.radius, c.strength, nullptr, c.alpha);
        expect_matches(img, want, 0, "weight " + std::to_string(c.weight) + " radius " + std::to_string(c.radius));
    }
}

// At radius 1 and weight 2 the outer template columns are 1024, 2048, 1024, which is the 4 x 1024
// below. The shifted sum is 524272, and times 0.002 that truncates to 1048. At strength 1 it would
// be about 104854, hence the clamp.
TEST(TemplateEdge, SobelOnAVerticalStep) {
    ImageKx img(10, 6);
    // The source alpha is 1000 rather than 0, so a zero alpha afterwards must come from the
    // filter.
    fill(img, [](int x, int) { return grey(x < 5 ? 0 : 32767, 1000); });
    ImageKx src(img);
    img.SobelEdge(1.0f, 0.01f, &src, 0);
    // ((4 x 1024 x 32767) >> 8) x 0.2 x strength on both columns at the step.
    const int want = static_cast<int>(static_cast<float>((4 * 1024 * 32767) >> 8) * (0.01f * 0.2f));
    // Rows 0 and 5 are left out because their templates reach past the image, where samples count
    // as 0 and the vertical gradient no longer cancels.
    for (int y = 1; y < 5; ++y) {
        EXPECT_EQ(img.rows[y][4].r, want);
        EXPECT_EQ(img.rows[y][5].g, want);
        EXPECT_EQ(img.rows[y][2].b, 0);
        EXPECT_EQ(img.rows[y][4].a, 0) << "unprocessed alpha becomes 0";
    }
    img.SobelEdge(1.0f, 1.0f, &src, 0);
    EXPECT_EQ(img.rows[3][4].r, 32767) << "clamped";
}

// The width is the first index at which the averaged Gaussian drops below 0.005, with sigma =
// radius x 0.33783785. Radius 1 gives about 0.78, 0.16 and 0.00002, so the width is 2. At radius
// 17 even the centre is about 0.0048, so no taps remain.
TEST(Canny, MaskWidthFollowsTheRadius) {
    const struct {
        float radius;
        int width;
    } cases[] = {{1.0f, 2}, {3.0f, 3}, {10.0f, 5}, {17.0f, 0}, {0.0f, 0}};
    for (const auto& c : cases) {
        ImageKx img(40, 40);
        fill(img, [](int x, int) { return grey(x < 20 ? 1000 : 30000); });
        // Thresholds this low would let almost any gradient through, so a blank row at width 0
        // means that no gradient was found. They are declared inside the loop because CannyEdge
        // may write to them.
        PixelKx low = grey(1), high = grey(2);
        img.CannyEdge(c.radius, true, 1.0f, false, &low, &high, nullptr, 0);
        EXPECT_EQ(img.canny_mask_width, c.width) << "radius " << c.radius;
        if (c.width == 0) {
            for (int x = 0; x < 40; ++x) EXPECT_EQ(img.rows[20][x].r, 0) << "no mask, no edges";
        }
    }
}

// The stages without suppression: masks from the formulas, smoothing and
// derivatives with wrap-around, as scipy correlations.
const char* const kCannyOracle = R"(
s, scale = np.float32(params[0]), np.float32(params[1])
def g(x): return np.exp(-x * x / (np.float32(2) * s * s))
def mg(x): return (g(x) + g(x + np.float32(0.5)) + g(x - np.float32(0.5))) / np.float32(3) / (np.float32(2 * np.pi) * s * s)
gau, dg, W = [], [], 20
for i in range(20):
    v = mg(np.float32(i)); gau.append(v)
    if v < 0.005: W = i; break
    dg.append(-np.float32(i) / (s * s) * g(np.float32(i)))
gs, ds = sum(gau, np.float32(0)), sum(dg, np.float32(0))
gau = [x / gs for x in gau[:W]]; dg = [x / ds for x in dg[:W]]
ks = np.array(gau[:0:-1] + gau, np.float64)
kd = np.array([d for d in dg[:0:-1]] + [0.0] + [-d for d in dg[1:]], np.float64)
out = np.zeros_like(img)
for c in range(3):
    v = img[..., c].astype(np.float64)
    dx = ndi.correlate1d(ndi.correlate1d(v, ks, axis=1, mode='wrap'), kd, axis=1, mode='wrap')
    dy = ndi.correlate1d(ndi.correlate1d(v, ks, axis=0, mode='wrap'), kd, axis=0, mode='wrap')
    out[..., c] = np.clip(np.trunc(np.sqrt(dx * dx + dy * dy).astype(np.float32) * scale), 0, 32767)
)";

TEST(Canny, MagnitudesMatchScipy) {
    ImageKx img(31, 27);
    // Red holds a disc, green rises along x and blue along y, so each direction is tested alone
    // and together. Both ramps also jump where the image wraps around, which exercises the border
    // handling.
    fill(img, [](int x, int y) {
        int v = ((x - 15) * (x - 15) + (y - 13) * (y - 13) < 60) ? 28000 : 4000;
        return PixelKx{static_cast<unsigned short>(v), static_cast<unsigned short>(x * 900),
                       static_cast<unsigned short>(y * 1000), 777};
    });
    const float radius = 3.0f, strength = 0.7f;
    // Sigma is 3 x 0.33783785, about 1.0135, and the magnitudes are scaled by twice the strength.
    // In the script the smoothing and the derivative for a direction run along the same axis;
    // smoothing across it instead would give other numbers.
    std::vector<double> want = python(kCannyOracle, &img, {radius * 0.33783785f, 2 * strength});
    PixelKx low = grey(0), high = grey(0);
    img.CannyEdge(radius, false, strength, false, &low, &high, nullptr, 0);
    for (size_t i = 3; i < want.size(); i += 4) want[i] = 0;  // alpha not processed
    // Float sums in another order: a level either way.
    expect_matches(img, want, 1, "canny magnitudes");
}

TEST(Canny, ThinEdgesAndAutomaticThresholds) {
    // A step with one middle sample, so the gradient has a single peak (on a
    // bare two-pixel step both sides tie and strict suppression drops both).
    ImageKx img(40, 30);
    fill(img, [](int x, int) { return grey(x < 19 ? 2000 : x == 19 ? 16000 : 30000); });
    PixelKx low = grey(500, 500), high = grey(100);  // high below low: estimate both
    img.CannyEdge(2.0f, true, 1.0f, true, &low, &high, nullptr, 0);
    for (int c = 0; c < 3; ++c) {
        // Indexing from r reaches g and b only while the three fields stay adjacent and in that
        // order in PixelKx.
        const unsigned short* l = &low.r;
        const unsigned short* h = &high.r;
        EXPECT_GE(h[c], l[c]) << "the caller sees the estimated thresholds";
        EXPECT_GT(h[c], 0);
    }
    EXPECT_EQ(low.a, 500) << "alpha's record untouched when alpha is not processed";
    // The top and bottom five rows are skipped, but the count runs over the full width, so a stray
    // mark at the left or right margin would count against the limit of two.
    for (int y = 5; y < 25; ++y) {
        int marked = 0;
        for (int x = 0; x < 40; ++x) {
            if (img.rows[y][x].r) ++marked;
            EXPECT_TRUE(img.rows[y][x].r == 0 || img.rows[y][x].r == 32767);
            // With suppression on, an unprocessed alpha survives; the plain magnitude output above
            // has 0 there.
            EXPECT_EQ(img.rows[y][x].a, 32767) << "image alpha kept";
        }
        EXPECT_GE(marked, 1) << "row " << y;
        EXPECT_LE(marked, 2) << "suppression leaves a thin edge, row " << y;
    }
}

TEST(Canny, TracesA4000PixelEdge) {
    // One edge across the whole width: the trace walks all of it from the
    // first strong pixel, which a recursion per pixel would have to hold on
    // the stack.
    const int w = 4000;
    ImageKx img(w, 7);
    fill(img, [](int, int y) { return grey(y < 3 ? 0 : y == 3 ? 15000 : 30000); });
    PixelKx low = grey(100), high = grey(2000);
    img.CannyEdge(1.0f, true, 1.0f, true, &low, &high, nullptr, 0);
    int columns = 0;
    // The end columns are left out, which gives 3998. Any row of a column may hold the mark, so
    // the test does not depend on where the peak lands, but a break in the trace anywhere lowers
    // the count.
    for (int x = 1; x < w - 1; ++x) {
        bool any = false;
        for (int y = 0; y < 7; ++y) any |= img.rows[y][x].g == 32767;
        columns += any;
    }
    EXPECT_EQ(columns, w - 2);
}

TEST(Canny, TraceFollowsOnlyTheFirstNeighbour) {
    // Magnitudes on a 3 x 5 grid: the start (1, 2) has two strong
    // neighbours; the walk goes to (0, 1), first in row-then-column order,
    // and ends there, leaving (2, 3) unmarked.
    ImageKx img(5, 3), mag(5, 3);
    // The output has to start at 0, because a nonzero sample there is how a pixel counts as
    // already marked.
    img.Fill(0, 0, 0, 0);
    mag.Fill(0, 0, 0, 0);
    mag.rows[1][2].r = 900;
    mag.rows[0][1].r = 900;
    mag.rows[2][3].r = 900;
    // The trace is called directly here, so the magnitude image and its size, which it reads from
    // the object, are set by hand.
    img.canny_mag = &mag;
    img.canny_width = 5;
    img.canny_height = 3;
    // Coordinates are row first, then column, although the images are built width first. From (0,
    // 1) the walk has nowhere to go: (1, 2) is already marked and (2, 3) is two rows away.
    EXPECT_EQ(img.trace(1, 2, 500, 0), 1);
    EXPECT_EQ(img.rows[1][2].r, 32767);
    EXPECT_EQ(img.rows[0][1].r, 32767);
    EXPECT_EQ(img.rows[2][3].r, 0);
    EXPECT_EQ(img.trace(1, 2, 500, 0), 0) << "a marked pixel stops the trace";
    // From (2, 3) the only strong neighbour is marked: it marks itself only.
    EXPECT_EQ(img.trace(2, 3, 500, 0), 1);
    // The test owns mag, and it is destroyed before img because it was declared later, so the
    // borrowed pointer is dropped first rather than left dangling.
    img.canny_mag = nullptr;
}

}  // namespace
